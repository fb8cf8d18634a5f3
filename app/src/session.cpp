#include "session.hpp"

#include "log/log.hpp"
#include "pumps.hpp"
#include "quillon/quic_client.hpp"
#include "quillon/ws_client.hpp"
#include "rt/task.hpp"
#include "version.hpp"

#include <algorithm>
#include <mutex>

namespace quillon_gui {
namespace {

// Aborts the task in the slot and waits for its end. The slot stays locked meanwhile: only
// finish_connect also writes slots, and it runs after this under the connect lock.
rt::Task<void> stop_slot(rt::Mutex<std::optional<rt::JoinHandle>>& slot) {
  auto g = co_await slot.lock();
  if (std::optional<rt::JoinHandle> handle = std::exchange(*g, std::nullopt)) {
    handle->abort();
    co_await handle->join();
  }
}

// Stores a new pump handle; a handle still there is dropped, which detaches its task.
rt::Task<void> store_slot(rt::Mutex<std::optional<rt::JoinHandle>>& slot, rt::JoinHandle handle) {
  auto g = co_await slot.lock();
  *g = std::move(handle);
}

template <class T>
rt::Task<T> read_field(rt::Mutex<T>& field) {
  auto g = co_await field.lock();
  co_return *g;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string build_relay_url(std::string_view remote, const std::optional<std::string>& api_key) {
  if (!api_key) return std::string(remote);
  // A fragment never reaches the relay, so the key goes in front of it; a "?" inside the fragment
  // does not start a query.
  const std::size_t fragment = std::min(remote.find('#'), remote.size());
  const std::string_view before = remote.substr(0, fragment);
  std::string url(before);
  url += before.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  url += percent_encode(*api_key);
  url += remote.substr(fragment);
  return url;
}

std::string connected_title(std::string_view symbol) {
  return std::string(symbol) + " \u2014 ztL2 v" + version_text();
}

std::string idle_title() { return "ztL2 v" + version_text(); }

std::uint64_t begin_sequence(AppState& state, std::optional<std::string> connect_symbol) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state.request_mutex);
    ticket = state.tickets_issued.fetch_add(1) + 1;
    // Requests draw their tickets only here, so the one written last is the newest; a reconnect's
    // ticket, drawn elsewhere, is no request.
    state.newest_request = {ticket, std::move(connect_symbol)};
  }
  // Raised, never lowered: two sequences starting together may get here in either order.
  std::uint64_t mark = state.connects_stopped_below.load();
  while (mark < ticket && !state.connects_stopped_below.compare_exchange_weak(mark, ticket)) {
  }
  return ticket;
}

bool overtaken(const AppState& state, std::uint64_t ticket) { return state.connects_stopped_below.load() > ticket; }

rt::Task<void> stop_connect_under_way(std::shared_ptr<AppState> state, std::uint64_t ticket) {
  auto g = co_await state->shutdown_tx.lock();
  // Checked under the slot's lock, where a connect installs its watch only after checking the mark
  // itself: a watch found here belongs to a sequence older than any that started after this one.
  if (overtaken(*state, ticket)) co_return;
  if (*g) (*g)->send(true);
}

rt::Task<void> stop_luld_task(std::shared_ptr<AppState> state) {
  {
    auto g = co_await state->luld_shutdown_tx.lock();
    if (std::optional<ShutdownSender> tx = std::exchange(*g, std::nullopt)) tx->send(true);
  }
  co_await stop_slot(state->luld_task);
  qlog::get("quillon_gui")->info("LULD WS disconnected");
}

rt::Task<void> disconnect_inner(std::shared_ptr<AppState> state) {
  {
    auto g = co_await state->shutdown_tx.lock();
    // Sent before the sender goes, so every receiver sees true or a closed watch: both mean stop.
    if (std::optional<ShutdownSender> tx = std::exchange(*g, std::nullopt)) tx->send(true);
  }
  co_await stop_slot(state->depth_task);
  co_await stop_slot(state->trades_task);
  co_await stop_slot(state->rtvolume_task);
  co_await stop_slot(state->info_task);
  co_await stop_slot(state->status_task);
  co_await stop_luld_task(state);
  {
    auto g = co_await state->connected.lock();
    *g = false;
  }
  {
    auto g = co_await state->total_volume.lock();
    *g = 0.0;
  }
  {
    auto g = co_await state->vwap.lock();
    *g = 0.0;
  }
}

rt::Executor session_strand(const AppState& state) { return rt::make_strand(state.executor); }

rt::Task<void> finish_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string symbol,
                              std::string protocol, ShutdownReceiver shutdown, SessionReceivers receivers,
                              bool luld_enabled, rt::Executor session) {
  {
    auto g = co_await state->connected.lock();
    *g = true;
  }
  std::int32_t ibkr_rows = co_await read_field(state->ibkr_rows);
  (void)app->emit("connection-status", to_json(ConnectionStatusPayload{true, symbol, ibkr_rows, protocol}));
  if (auto window = app->get_window(kMainWindow)) (void)window->set_title(connected_title(symbol));

  const rt::Executor& ex = session;
  co_await store_slot(state->depth_task,
                      rt::spawn(ex, ws_depth_background(app, state, std::move(receivers.depth), shutdown)));
  co_await store_slot(state->trades_task,
                      rt::spawn(ex, ws_trades_background(app, std::move(receivers.trades), shutdown)));
  co_await store_slot(state->rtvolume_task,
                      rt::spawn(ex, ws_rtvolume_background(state, std::move(receivers.volume), shutdown)));
  co_await store_slot(state->info_task,
                      rt::spawn(ex, ws_info_background(app, state, std::move(receivers.company), shutdown)));
  co_await store_slot(state->status_task,
                      rt::spawn(ex, ws_status_background(app, std::move(receivers.depth_status), shutdown)));

  auto [luld_tx, luld_rx] = rt::watch(false);
  {
    auto g = co_await state->luld_shutdown_tx.lock();
    *g = std::move(luld_tx);
  }
  co_await store_slot(state->luld_task, rt::spawn(ex, luld_multiplexed_background(app, symbol, luld_enabled,
                                                                                   std::move(receivers.luld),
                                                                                   std::move(luld_rx))));
}

rt::Task<void> emit_disconnected(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  ConnectionStatusPayload status;
  status.symbol = co_await read_field(state->symbol);
  status.ibkr_rows = co_await read_field(state->ibkr_rows);
  (void)app->emit("connection-status", to_json(status));
  if (auto window = app->get_window(kMainWindow)) (void)window->set_title(idle_title());
}

namespace {

// The connect sequence from its stop of the old session on; the caller holds the connect lock for
// the whole run, with `ticket` stored in it.
rt::Task<quillon::Status> run_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                      std::string symbol, std::uint64_t ticket) {
  const bool was_connected = co_await read_field(state->connected);
  co_await disconnect_inner(state);
  state->depth_changed.store(false);
  {
    quillon::L2Book fresh(symbol);
    auto g = co_await state->book.lock();
    *g = std::move(fresh);
  }
  {
    quillon::MetricsTracker fresh;
    auto g = co_await state->metrics.lock();
    *g = std::move(fresh);
  }
  {
    auto g = co_await state->symbol.lock();
    *g = symbol;
  }
  {
    auto g = co_await state->company_info.lock();
    g->reset();
  }
  AppSettings settings = co_await read_field(state->settings);

  auto [shutdown_tx, shutdown] = rt::watch(false);
  {
    auto g = co_await state->shutdown_tx.lock();
    // A stop said since the check above found no watch of this session to say it on. Checked under
    // the slot's lock, so a stop said after this finds the new watch in place.
    if (overtaken(*state, ticket)) co_return quillon::ok_status();
    *g = std::move(shutdown_tx);
  }
  bool luld_enabled = co_await read_field(state->luld_enabled);

  if (settings.protocol == "quic-tunnel") {
    quillon::Status st = co_await connect_tunnel_path(app, state, std::move(symbol), std::move(settings),
                                                      std::move(shutdown), luld_enabled);
    // The session that ran before is gone by now: the page must stop showing it as live before
    // it hears why this connect failed.
    if (!st && was_connected) co_await emit_disconnected(app, state);
    co_return st;
  }

  quillon::FeedChannels channels = quillon::FeedChannels::create();
  const rt::Executor session = session_strand(*state);
  if (settings.protocol == "quic") {
    qlog::get("quillon_gui")->info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
    (void)quillon::quic_client::subscribe(session, symbol, settings.quic_url, settings.api_key, shutdown,
                                          std::move(channels.senders), std::move(channels.control_rx),
                                          luld_enabled);
  } else {
    (void)quillon::ws_client::subscribe(session, symbol, build_relay_url(settings.remote, settings.api_key),
                                        shutdown, std::move(channels.senders), std::move(channels.control_rx),
                                        luld_enabled);
  }
  co_await finish_connect(app, state, symbol, settings.protocol, std::move(shutdown), std::move(channels.receivers),
                          luld_enabled, session);
  // No command is ever sent: from here on the relay client sees its control channel closed.
  { auto dropped = std::move(channels.control_tx); }
  co_return quillon::ok_status();
}

}  // namespace

rt::Task<quillon::Status> connect_inner(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::string symbol) {
  const std::uint64_t ticket = begin_sequence(*state, symbol);
  std::optional<rt::Mutex<std::uint64_t>::Guard> connect_guard = state->connect_lock.try_lock();
  if (!connect_guard) {
    // Another sequence runs. When it is an older connect, it is overtaken: a tunnel connect may wait
    // for the broker through ten attempts, and this one must not wait behind them.
    co_await stop_connect_under_way(state, ticket);
    connect_guard.emplace(co_await state->connect_lock.lock());
  }
  // A newer connect or a disconnect was asked for while this one waited: it ends as a stopped
  // connect does, quietly, and leaves everything to the newer request.
  if (overtaken(*state, ticket)) co_return quillon::ok_status();
  **connect_guard = ticket;
  co_return co_await run_connect(std::move(app), std::move(state), std::move(symbol), ticket);
}

rt::Task<quillon::Status> reconnect_inner(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // Queued like any sequence, and stopping none: an older connect still waiting is the user's
  // word, and this one only has to make sure that the settings in force reach the session.
  auto connect_guard = co_await state->connect_lock.lock();
  // Drawn under the lock, without raising the mark: a connect or disconnect asked for from now on
  // overtakes this one, none asked for before is overtaken by it.
  const std::uint64_t ticket = state->tickets_issued.fetch_add(1) + 1;
  std::optional<std::string> symbol;
  bool asked = false;
  {
    std::lock_guard lock(state->request_mutex);
    symbol = state->newest_request.symbol;
    asked = state->newest_request.ticket != 0;
  }
  // Before any request, whatever session is in place is the one to renew.
  if (!asked) symbol = co_await read_field(state->symbol);
  // The newest request was a disconnect: no session is wanted, whatever still runs.
  if (!symbol) co_return quillon::ok_status();
  if (!co_await read_field(state->connected)) co_return quillon::ok_status();
  *connect_guard = ticket;
  co_return co_await run_connect(std::move(app), std::move(state), std::move(*symbol), ticket);
}

rt::Task<void> auto_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string symbol) {
  quillon::Status st = co_await connect_inner(std::move(app), std::move(state), std::move(symbol));
  if (!st) qlog::get("quillon_gui")->error("Auto-connect failed: {}", st.error().message());
}

}  // namespace quillon_gui
