#include "quillon/ibkr.hpp"

#include "log/log.hpp"
#include "quillon/channels.hpp"
#include "quillon/depth_rows.hpp"
#include "rt/task.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::ibkr {
namespace {

constexpr std::string_view kTarget = "quillon::ibkr";

// The readable text of a failed item or request, made safe for a log line.
std::string error_text(const tws::GatewayMessage& m) { return log_safe(m.describe()); }
std::string error_text(const tws::Failure& f) { return log_safe(f.message); }

// What a subscription task owns, given up in this order when it ends: the request at the gateway,
// then the session share, the contract, the symbol and last the channel, so the gateway has the
// cancel before the pump sees the channel close.
template <class StreamT, class T>
struct TaskOwned {
  tws::Contract contract;
  std::string symbol;
  std::optional<tws::Session> session;
  std::optional<rt::Sender<T>> tx;
  std::optional<StreamT> stream;

  void release() {
    stream.reset();
    session.reset();
    contract = {};
    symbol = {};
    tx.reset();
  }
};

rt::Task<void> depth_task(TaskOwned<tws::DepthStream, DepthUpdate> own, std::int32_t rows) {
  auto log = qlog::get(kTarget);
  const std::string& symbol = own.symbol;
  {
    auto requested = co_await own.session->market_depth(own.contract, rows, true);
    if (!requested) {
      log->error("Failed to subscribe to market depth for {}: {}", symbol, log_safe(requested.error().message()));
      own.release();
      co_return;
    }
    own.stream.emplace(std::move(requested).value());
  }
  log->info("Market depth subscription active for {}", symbol);

  // The gateway's rows are lists in which inserts and deletes move the rows below them; the book
  // keys rows by position, so each gateway row becomes the changes that keep the book equal to them.
  DepthRows lists(rows);
  std::vector<DepthUpdate> changes;
  rt::Sender<DepthUpdate>& tx = *own.tx;
  const auto deliver = [&]() -> rt::Task<bool> {
    for (DepthUpdate& u : changes) {
      if (!co_await tx.send(std::move(u))) {
        log->debug("Depth receiver dropped for {}", symbol);
        co_return false;
      }
    }
    changes.clear();
    co_return true;
  };

  for (bool going = true; going;) {
    tws::DepthItem item = co_await own.stream->next();
    if (auto* row = std::get_if<tws::DepthRow>(&item)) {
      lists.apply(depth_update_from(*row), changes);
      going = co_await deliver();
    } else if (auto* mm = std::get_if<tws::DepthRowMm>(&item)) {
      lists.apply(depth_update_from(std::move(*mm)), changes);
      going = co_await deliver();
    } else if (auto* msg = std::get_if<tws::GatewayMessage>(&item)) {
      if (msg->code >= kFirstNoticeCode && msg->code <= kLastNoticeCode) {
        log->warn("Depth notice for {}: {}", symbol, log_safe(msg->text));
      } else {
        log->warn("Depth error for {}: {}", symbol, error_text(*msg));
        if (msg->code == kDepthResetCode) {
          // The gateway starts the book over; rows it no longer knows must not stay on screen.
          lists.clear(changes);
          going = co_await deliver();
        }
      }
    } else if (auto* failure = std::get_if<tws::Failure>(&item)) {
      log->warn("Depth error for {}: {}", symbol, error_text(*failure));
    } else {
      going = false;  // end of stream
    }
  }
  log->warn("Market depth stream ended for {}", symbol);
  own.release();
}

rt::Task<void> trades_task(TaskOwned<tws::TradeStream, TradeUpdate> own) {
  auto log = qlog::get(kTarget);
  const std::string& symbol = own.symbol;
  {
    auto requested = co_await own.session->tick_by_tick(own.contract, "AllLast", 0, false);
    if (!requested) {
      log->error("Failed to subscribe to trades for {}: {}", symbol, log_safe(requested.error().message()));
      own.release();
      co_return;
    }
    own.stream.emplace(std::move(requested).value());
  }
  log->info("Trade tick subscription active for {}", symbol);

  for (bool going = true; going;) {
    tws::TradeItem item = co_await own.stream->next();
    if (auto* print = std::get_if<tws::TradePrint>(&item)) {
      if (!co_await own.tx->send(trade_update_from(std::move(*print)))) {
        log->debug("Trade receiver dropped for {}", symbol);
        going = false;
      }
    } else if (auto* msg = std::get_if<tws::GatewayMessage>(&item)) {
      log->warn("Trade tick error for {}: {}", symbol, error_text(*msg));
    } else if (auto* failure = std::get_if<tws::Failure>(&item)) {
      log->warn("Trade tick error for {}: {}", symbol, error_text(*failure));
    } else {
      going = false;
    }
  }
  log->warn("Trade tick stream ended for {}", symbol);
  own.release();
}

constexpr std::int32_t kVolumeTick = 8;
constexpr std::int32_t kRtVolumeTick = 48;

rt::Task<void> rtvolume_task(TaskOwned<tws::MarketDataStream, RtVolumeUpdate> own) {
  auto log = qlog::get(kTarget);
  const std::string& symbol = own.symbol;
  {
    auto requested = co_await own.session->market_data(own.contract, "233", false, false);
    if (!requested) {
      log->error("Failed to subscribe to RT Volume for {}: {}", symbol, log_safe(requested.error().message()));
      own.release();
      co_return;
    }
    own.stream.emplace(std::move(requested).value());
  }
  log->info("RT Volume subscription active for {}", symbol);

  for (bool going = true; going;) {
    tws::MarketDataItem item = co_await own.stream->next();
    if (auto* size = std::get_if<tws::SizeTick>(&item)) {
      if (size->tick_type != kVolumeTick) continue;
      if (!co_await own.tx->send(RtVolumeUpdate{size->size, 0.0})) {
        log->debug("Volume receiver dropped for {}", symbol);
        going = false;
      }
    } else if (auto* text = std::get_if<tws::TextTick>(&item)) {
      if (text->tick_type != kRtVolumeTick) continue;
      const std::optional<double> vwap = rt_volume_vwap(text->text);
      if (!vwap) continue;
      if (!co_await own.tx->send(RtVolumeUpdate{0.0, *vwap})) {
        log->debug("RtVolume receiver dropped for {}", symbol);
        going = false;
      }
    } else if (auto* failure = std::get_if<tws::Failure>(&item)) {
      log->warn("RT Volume tick error for {}: {}", symbol, error_text(*failure));
    } else if (std::holds_alternative<tws::EndOfStream>(item)) {
      going = false;
    }
    // The gateway's messages about this request, refusals included, are notices here and change
    // nothing; the volume and VWAP figures just stay as they are.
  }
  log->warn("RT Volume stream ended for {}", symbol);
  own.release();
}

template <class StreamT, class T>
std::pair<TaskOwned<StreamT, T>, rt::Receiver<T>> task_start(tws::Session& session, std::string& symbol,
                                                             std::size_t capacity) {
  tws::Contract contract = tws::stock_contract(symbol);
  auto [tx, rx] = rt::channel<T>(capacity);
  TaskOwned<StreamT, T> own{std::move(contract), symbol, std::move(session), std::move(tx), std::nullopt};
  return {std::move(own), std::move(rx)};
}

}  // namespace

rt::Task<Result<tws::Session>> connect(rt::Executor executor, const Args& args) {
  auto log = qlog::get(kTarget);
  const std::string address = address_text(args);
  const std::int32_t base = args.client_id;
  std::int32_t client_id = base;
  for (int attempt = 0;; ++attempt) {
    log->info("Connecting to IBKR at {} (client_id={}{})", address, client_id, retry_suffix(attempt));
    tws::Result<tws::Session> session = co_await tws::connect(executor, address, client_id);
    if (session) {
      if (attempt > 0) {
        log->warn("Connected with alternate client_id={} (original {} was in use)", client_id, base);
      } else {
        log->info("Connected to IBKR at {}", address);
      }
      co_return std::move(session).value();
    }
    const std::string& text = session.error().message();
    const std::optional<std::int32_t> next = next_client_id(client_id);
    // The last id of the range, or the last one a signed 32-bit id can hold, ends the tries.
    if (!worth_next_client_id(text) || attempt + 1 >= kMaxAttempts || !next) {
      co_return Error(utf8_safe(text));
    }
    log->warn("Client ID {} in use, trying {}", client_id, *next);
    client_id = *next;
  }
}

DepthUpdate depth_update_from(const tws::DepthRow& row) {
  return DepthUpdate{row.position, depth_operation_from_source(row.operation), book_side_from_broker(row.side),
                     row.price,    size_from_broker(row.size),                 {}};
}

DepthUpdate depth_update_from(tws::DepthRowMm&& row) {
  return DepthUpdate{row.position, depth_operation_from_source(row.operation), book_side_from_broker(row.side),
                     row.price,    size_from_broker(row.size),                 utf8_safe(std::move(row.market_maker))};
}

TradeUpdate trade_update_from(tws::TradePrint&& print) {
  return TradeUpdate{utc_time_of_day(print.time.time_since_epoch().count()), print.price, size_from_broker(print.size),
                     utf8_safe(std::move(print.exchange))};
}

rt::Receiver<DepthUpdate> subscribe_depth(rt::Executor executor, tws::Session session, std::string symbol,
                                          std::int32_t rows) {
  auto [own, rx] = task_start<tws::DepthStream, DepthUpdate>(session, symbol, kDepthCapacity);
  qlog::get(kTarget)->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  rt::spawn(executor, depth_task(std::move(own), rows));
  return std::move(rx);
}

rt::Receiver<TradeUpdate> subscribe_trades(rt::Executor executor, tws::Session session, std::string symbol) {
  auto [own, rx] = task_start<tws::TradeStream, TradeUpdate>(session, symbol, kTradesCapacity);
  qlog::get(kTarget)->info("Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn(executor, trades_task(std::move(own)));
  return std::move(rx);
}

rt::Receiver<RtVolumeUpdate> subscribe_rtvolume(rt::Executor executor, tws::Session session, std::string symbol) {
  auto [own, rx] = task_start<tws::MarketDataStream, RtVolumeUpdate>(session, symbol, kVolumeCapacity);
  qlog::get(kTarget)->info("Subscribing to RT Volume for {}", symbol);
  rt::spawn(executor, rtvolume_task(std::move(own)));
  return std::move(rx);
}

rt::Task<CompanyInfo> fetch_company_info(tws::Session& session, const std::string& symbol) {
  auto log = qlog::get(kTarget);
  const tws::Contract contract = tws::stock_contract(symbol);
  tws::Result<std::vector<tws::ContractDetails>> details = co_await session.contract_details(contract);
  if (!details) {
    log->warn("Failed to fetch contract details for {}: {}", symbol, log_safe(details.error().message()));
    co_return std::nullopt;
  }
  if (details->empty()) {
    log->warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  tws::ContractDetails& first = details->front();
  log->info("{}: {} | {} / {}", symbol, log_safe(first.long_name), log_safe(first.industry), log_safe(first.category));
  co_return CompanyDetails{utf8_safe(std::move(first.long_name)), utf8_safe(std::move(first.industry)),
                           utf8_safe(std::move(first.category))};
}

}  // namespace quillon::ibkr
