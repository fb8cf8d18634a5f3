/*
 * Moves feed records from a session's channels into the shared AppState and onto the page as named
 * events, one coroutine per channel. Each loop checks its stop watch before its channel and, when
 * neither is ready, suspends on both, so a stop is seen even while records keep arriving. The
 * depth pump applies every update to the book but builds a view only on a 100 ms tick, reading
 * depth, book, metrics, volume and VWAP each under its own lock; the volume pump only writes the
 * two values that view reads. Five pumps share next_record; the depth pump runs its own turn
 * because it also watches its interval.
 */
#include "pumps.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "log/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace quillon_gui {
namespace {

constexpr auto kRefreshPeriod = std::chrono::milliseconds(100);

// Called once has_changed() holds. A sender that is gone means stop, whatever it last held: every
// stop sends true before the sender is released, so both roads end the pump the same way.
rt::Task<bool> stop_requested(ShutdownReceiver& shutdown) {
  // changed() returning false means the sender is gone, which counts as a stop; a change to false
  // means keep running.
  bool changed = co_await shutdown.changed();
  co_return !changed || shutdown.borrow();
}

// The common turn of the five simple pumps: the stop signal first, then the channel. nullopt when
// the pump must end (a stop, or the channel closed and drained).
template <class T>
rt::Task<std::optional<T>> next_record(rt::Receiver<T>& rx, ShutdownReceiver& shutdown) {
  for (;;) {
    if (shutdown.has_changed()) {
      if (co_await stop_requested(shutdown)) co_return std::nullopt;
    } else if (auto record = rx.try_recv()) {
      co_return record;
    } else if (rx.is_closed()) {
      co_return std::nullopt;
    } else {
      // Nothing to do: suspend until either source is ready, then re-check both in the same order.
      co_await rt::any_ready(shutdown.ready(), rx.ready());
    }
  }
}

// True when a shown level listed only its largest pairs.
rt::Task<bool> refresh_depth_view(AppHandle& app, AppState& state) {
  std::uint64_t depth;
  {
    // Each field is read in its own block, so its guard is released before the next lock is taken
    // and no two of these locks are held together.
    auto g = co_await state.depth.lock();
    depth = *g;
  }
  BookView view;
  {
    auto g = co_await state.book.lock();
    view = view_book(*g, static_cast<std::size_t>(depth));
  }
  quillon::MetricsSnapshot stats;
  {
    auto g = co_await state.metrics.lock();
    // The tracker is updated once per emitted refresh, not per book update, using the view just
    // built.
    stats = g->update(view.bids, view.asks, view.best_bid);
  }
  double total_volume;
  {
    auto g = co_await state.total_volume.lock();
    total_volume = *g;
  }
  double vwap;
  {
    auto g = co_await state.vwap.lock();
    vwap = *g;
  }
  // Read here because the view is moved into the payload on the next line.
  const bool pairs_left_out = view.pairs_left_out > 0;
  (void)co_await app.emit_when_room("depth-update",
                                    to_json(make_depth_payload(std::move(view), stats, total_volume, vwap)));
  co_return pairs_left_out;
}

// Sets connected to false and tells the page, keeping the symbol and row count; the payload's
// protocol stays absent.
rt::Task<void> report_feed_ended(AppHandle& app, AppState& state) {
  {
    auto g = co_await state.connected.lock();
    *g = false;
  }
  ConnectionStatusPayload status;
  {
    auto g = co_await state.symbol.lock();
    status.symbol = *g;
  }
  {
    auto g = co_await state.ibkr_rows.lock();
    status.ibkr_rows = *g;
  }
  (void)co_await app.emit_when_room("connection-status", to_json(status));
}

}  // namespace

BookView view_book(const quillon::L2Book& book, std::size_t depth) {
  BookView v;
  constexpr std::size_t kPairs = quillon::L2Book::kMaxLevelPairs;
  // Both sides add into the same counter, so pairs_left_out sums what bids and asks left out.
  v.bids = quillon::L2Book::aggregate(book.bids, depth, quillon::BookSide::Bid, kPairs, &v.pairs_left_out);
  v.asks = quillon::L2Book::aggregate(book.asks, depth, quillon::BookSide::Ask, kPairs, &v.pairs_left_out);
  v.best_bid = book.best_bid();
  v.best_ask = book.best_ask();
  // A crossed book gives a negative spread; the page shows it as it is.
  if (v.best_bid && v.best_ask) v.spread = *v.best_ask - *v.best_bid;
  v.update_count = book.update_count;
  return v;
}

DepthUpdatePayload make_depth_payload(BookView view, const quillon::MetricsSnapshot& stats, double total_volume,
                                      double vwap) {
  DepthUpdatePayload p;
  p.bids = std::move(view.bids);
  p.asks = std::move(view.asks);
  p.spread = view.spread;
  p.best_bid = view.best_bid;
  p.best_ask = view.best_ask;
  p.update_count = view.update_count;
  p.pressure = stats.pressure;
  p.pressure_z = stats.pressure_z;
  p.cum100 = stats.cum100;
  p.cum20 = stats.cum20;
  p.cum5 = stats.cum5;
  p.upticks = stats.upticks;
  p.downticks = stats.downticks;
  p.total_volume = total_volume;
  p.vwap = vwap;
  return p;
}

rt::Task<void> ws_depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                   rt::Receiver<quillon::DepthUpdate> depth_rx, ShutdownReceiver shutdown) {
  auto log = qlog::get("quillon_gui");
  rt::Interval interval(co_await boost::asio::this_coro::executor, kRefreshPeriod);
  bool dirty = false;
  // This pump lives as long as its session, so these say once per session what a relay ran into.
  bool told_side_full = false;
  bool told_pairs_left_out = false;
  for (;;) {
    if (shutdown.has_changed()) {
      if (co_await stop_requested(shutdown)) {
        log->info("WS depth background task shutting down");
        co_return;
      }
    } else if (auto update = depth_rx.try_recv()) {
      // The side is copied out because the update is moved into the book below.
      const quillon::BookSide side = update->side;
      std::string symbol;
      bool stored;
      {
        auto book = co_await state->book.lock();
        stored = book->apply_update(std::move(*update));
        // The symbol is taken under the lock only when the warning is due, and the warning is
        // logged after the lock is released.
        if (!stored && !told_side_full) symbol = book->symbol;
      }
      if (!stored && !told_side_full) {
        told_side_full = true;
        log->warn("Order book for {}: the {} side holds {} rows, the most it keeps; rows at new positions are "
                  "refused for the rest of the session",
                  symbol, side == quillon::BookSide::Bid ? "bid" : "ask", quillon::L2Book::kMaxRowsPerSide);
      }
      // Even a refused update marks the view for refresh.
      dirty = true;
    } else if (depth_rx.is_closed()) {
      log->info("WS depth stream ended");
      co_await report_feed_ended(*app, *state);
      co_return;
    } else if (interval.try_tick()) {
      // Swapped at every tick, so a depth change between two ticks forces exactly one refresh.
      bool forced = state->depth_changed.exchange(false);
      // A tick with no update and no depth request sends nothing.
      if (!forced && !dirty) continue;
      const bool pairs_left_out = co_await refresh_depth_view(*app, *state);
      if (pairs_left_out && !told_pairs_left_out) {
        told_pairs_left_out = true;
        log->warn("Depth view: a price level holds more than {} rows; the page is sent its largest {} with the "
                  "level's full total, for the rest of the session",
                  quillon::L2Book::kMaxLevelPairs, quillon::L2Book::kMaxLevelPairs);
      }
      dirty = false;
    } else {
      // Wakes on whichever of the stop, an update or the next tick comes first.
      co_await rt::any_ready(shutdown.ready(), depth_rx.ready(), interval.ready());
    }
  }
}

rt::Task<void> ws_trades_background(std::shared_ptr<AppHandle> app, rt::Receiver<quillon::TradeUpdate> trades_rx,
                                    ShutdownReceiver shutdown) {
  while (auto trade = co_await next_record(trades_rx, shutdown)) {
    // The trade's text fields are moved into the payload, not copied.
    TradeUpdatePayload p{std::move(trade->time), trade->price, trade->size, std::move(trade->exchange)};
    (void)co_await app->emit_when_room("trade-update", to_json(p));
  }
}

rt::Task<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                      rt::Receiver<quillon::RtVolumeUpdate> volume_rx, ShutdownReceiver shutdown) {
  while (auto v = co_await next_record(volume_rx, shutdown)) {
    // Not above zero (NaN included) carries no new value; each field keeps its latest one.
    if (v->total_volume > 0.0) {
      auto g = co_await state->total_volume.lock();
      *g = v->total_volume;
    }
    if (v->vwap > 0.0) {
      auto g = co_await state->vwap.lock();
      *g = v->vwap;
    }
  }
}

rt::Task<void> ws_info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                  rt::Receiver<quillon::CompanyInfo> info_rx, ShutdownReceiver shutdown) {
  while (auto info = co_await next_record(info_rx, shutdown)) {
    // The company was not found: nothing later in this session is looked at.
    if (!info->has_value()) co_return;
    CompanyInfoPayload p{std::move((*info)->long_name), std::move((*info)->industry), std::move((*info)->category)};
    {
      // Stored before the event is emitted, so the state already holds the company by the time the
      // page hears of it.
      auto g = co_await state->company_info.lock();
      *g = p;
    }
    (void)co_await app->emit_when_room("company-info", to_json(p));
  }
}

rt::Task<void> ws_status_background(std::shared_ptr<AppHandle> app, rt::Receiver<std::string> status_rx,
                                    ShutdownReceiver shutdown) {
  while (auto text = co_await next_record(status_rx, shutdown)) {
    (void)co_await app->emit_when_room("depth-status", depth_status_json(*text));
  }
}

rt::Task<void> luld_multiplexed_background(std::shared_ptr<AppHandle> app, std::string symbol, bool luld_enabled,
                                           rt::Receiver<quillon::LuldUpdate> luld_rx, ShutdownReceiver luld_shutdown) {
  // Only a feed started with LULD on reports itself connected; the disconnected report below goes
  // out in every case once the channel closes or the LULD watch stops the loop.
  if (luld_enabled) {
    (void)co_await app->emit_when_room("luld-connection-status", to_json(LuldConnectionStatusPayload{true}));
  }
  while (auto band = co_await next_record(luld_rx, luld_shutdown)) {
    // Every band is tagged with the symbol the pump was started with.
    LuldUpdatePayload p{symbol, band->limit_up, band->limit_down, std::nullopt};
    (void)co_await app->emit_when_room("luld-update", to_json(p));
  }
  (void)co_await app->emit_when_room("luld-connection-status", to_json(LuldConnectionStatusPayload{false}));
}

}  // namespace quillon_gui
