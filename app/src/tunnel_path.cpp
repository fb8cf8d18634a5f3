#include <memory>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "quillon/config.hpp"
#include "quillon/ibkr_client.hpp"
#include "quillon/tunnel_client.hpp"
#include "rt/channel.hpp"
#include "session.hpp"

namespace quillon_gui {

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
  quillon::Result<quillon::ibkr_client::BrokerFeeds> feeds =
      co_await quillon::ibkr_client::subscribe(state->executor, broker, symbol, shutdown);
  // A disconnect pressed while the broker was being reached has already said stop. The session it
  // asked to end must not come up afterwards, and the attempts the stop cut short are no failure
  // to show: however far the connect got, it ends as quietly as the stop itself. Dropping the
  // feeds ends the broker tasks, and the disconnect that waits for this connect stops what is left.
  if (shutdown.borrow()) co_return quillon::ok_status();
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
  co_await finish_connect(app, state, symbol, "quic-tunnel", std::move(shutdown), std::move(receivers), luld_enabled);
  {
    auto dropped_status = std::move(status_tx);
    auto dropped_luld = std::move(luld_tx);
  }
  co_return quillon::ok_status();
}

}  // namespace quillon_gui
