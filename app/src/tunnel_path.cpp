#include "session.hpp"

namespace quillon_gui {

rt::Task<quillon::Status> connect_tunnel_path(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::string symbol, AppSettings settings, ShutdownReceiver shutdown) {
  (void)app;
  (void)state;
  (void)symbol;
  (void)shutdown;
  // The key is tested first, so a missing key is what the user hears about even without a host.
  if (!settings.api_key || settings.api_key->empty())
    co_return quillon::Error("API key is required for quic-tunnel mode");
  if (settings.tunnel_ibkr_host.empty()) co_return quillon::Error("Tunnel IBKR Host is required for quic-tunnel mode");
  // The tunnel and the broker subscriptions are not part of this build yet.
  co_return quillon::Error("quic-tunnel mode is not available in this build");
}

}  // namespace quillon_gui
