#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "quillon/config.hpp"
#include "quillon/ibkr_client.hpp"
#include "quillon/tunnel_client.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "session.hpp"

namespace quillon_gui {
namespace {

using BrokerResult = quillon::Result<quillon::ibkr_client::BrokerFeeds>;

// Completes once the watch says stop: true, or its sender gone.
rt::Task<void> stop_said(ShutdownReceiver shutdown) {
  for (;;) {
    if (shutdown.borrow()) co_return;
    const bool sender_alive = co_await shutdown.changed();
    if (!sender_alive) co_return;
  }
}

// What the broker connect came to, read once its task has ended. An exception is carried over to
// the connect sequence, as if it had made the call itself.
struct Reached {
  std::optional<BrokerResult> result;
  std::exception_ptr thrown;
};

rt::Task<void> reach_broker(rt::Executor executor, quillon::Args broker, std::string symbol, ShutdownReceiver shutdown,
                            std::shared_ptr<Reached> out) {
  try {
    out->result.emplace(co_await quillon::ibkr_client::subscribe(std::move(executor), broker, std::move(symbol),
                                                                 std::move(shutdown)));
  } catch (...) {
    out->thrown = std::current_exception();
  }
}

// The broker connect does not outlive the sequence that waits for it, however that one ends.
struct AbortOnExit {
  rt::JoinHandle& task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

rt::Task<quillon::Status> connect_tunnel_path(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::string symbol, AppSettings settings, ShutdownReceiver shutdown,
                                              bool luld_enabled) {
  // The key is tested first, so a missing key is what the user hears about even without a host.
  const std::string api_key = settings.api_key.value_or("");
  if (api_key.empty()) co_return quillon::Error("API key is required for quic-tunnel mode");
  if (settings.tunnel_ibkr_host.empty()) co_return quillon::Error("Tunnel IBKR Host is required for quic-tunnel mode");

  auto latest = std::make_shared<quillon::tunnel_client::LatestSession>();
  quillon::Result<quillon::tunnel_client::Tcp::endpoint> local =
      co_await quillon::tunnel_client::start_tunnel(settings.tunnel_quic_url, api_key, "ibkr", shutdown, latest);
  if (!local) co_return quillon::Error("Failed to start tunnel: " + local.error().message());
  const std::string local_text = local->address().to_string() + ":" + std::to_string(local->port());
  // The broker host is only shown: the relay decides where the "ibkr" service leads.
  qlog::get("quillon_gui")
      ->info("L2 GUI: tunnel started on {} -> {} -> {}", local_text, settings.tunnel_quic_url,
             settings.tunnel_ibkr_host);

  // Only the listener's address comes from here; the broker session keeps every other default,
  // whatever the command line said.
  quillon::Args broker = quillon::Args::defaults();
  broker.host = local->address().to_string();
  broker.port = local->port();
  // Reaching the broker may take ten attempts, each as long as a tunnel handshake. A stop (a
  // disconnect, or a newer connect waiting behind this one) ends the wait at once: the attempt in
  // flight is abandoned, which closes its connection to the tunnel.
  auto reached = std::make_shared<Reached>();
  // The broker's subscription tasks run on the session's strand, beside the pumps they feed.
  const rt::Executor session = session_strand(*state);
  rt::JoinHandle reaching = rt::spawn(state->executor, reach_broker(session, broker, symbol, shutdown, reached));
  const AbortOnExit abort_on_exit{reaching};
  co_await rt::any_ready(reaching.join(), stop_said(shutdown));
  const bool stopped = !reaching.is_finished();
  if (stopped) {
    reaching.abort();
    co_await reaching.join();
  }
  // The session a stop asked to end must not come up afterwards, and the attempts the stop cut
  // short are no failure to show: however far the connect got, it ends as quietly as the stop
  // itself. Dropping the feeds ends the broker tasks, and the sequence that said stop, which waits
  // for this connect, stops what is left.
  if (stopped || shutdown.borrow()) co_return quillon::ok_status();
  if (reached->thrown) std::rethrow_exception(reached->thrown);
  BrokerResult& feeds = *reached->result;
  if (!feeds) {
    // The broker's client sees a tunnel that could not carry it only as its connection closing;
    // what to fix is what the tunnel ran into.
    if (std::optional<std::string> tunnel = latest->failure())
      co_return quillon::Error("IBKR connect via tunnel failed: tunnel: " + *tunnel);
    co_return quillon::Error("IBKR connect via tunnel failed: " + feeds.error().message());
  }

  // Nothing ever arrives on these in this mode; their pumps see them closed and end.
  auto [status_tx, status_rx] = rt::channel<std::string>(1);
  auto [luld_tx, luld_rx] = rt::channel<quillon::LuldUpdate>(1);
  SessionReceivers receivers{std::move(feeds->depth),   std::move(feeds->trades), std::move(feeds->volume),
                             std::move(feeds->company), std::move(status_rx),     std::move(luld_rx)};
  co_await finish_connect(app, state, symbol, "quic-tunnel", std::move(shutdown), std::move(receivers), luld_enabled,
                          session);
  {
    auto dropped_status = std::move(status_tx);
    auto dropped_luld = std::move(luld_tx);
  }
  co_return quillon::ok_status();
}

}  // namespace quillon_gui
