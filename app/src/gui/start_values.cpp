#include "start_values.hpp"

#include "unicode_text.hpp"

namespace quillon_gui {

StartValues merge_start_values(const quillon::Args& args, const SavedSettings& saved,
                               const std::optional<std::string>& keyring_key) {
  StartValues v;
  v.settings.remote = saved.remote.value_or(args.remote);
  v.settings.api_key = keyring_key ? keyring_key : args.api_key;
  v.settings.protocol = saved.protocol.value_or(args.protocol);
  v.settings.quic_url = saved.quic_url.value_or(args.quic_url);
  v.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
  // The tunnel's broker host is a saved setting only; the option of the same name is not consulted.
  v.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or("");
  v.symbol = args.symbol;
  v.depth = saved.depth.value_or(args.depth);
  v.ibkr_rows = args.ibkr_rows;
  v.luld_enabled = args.luld_enabled;
  return v;
}

std::optional<std::string> auto_connect_symbol(const std::optional<std::string>& start_symbol) {
  if (!start_symbol) return std::nullopt;
  auto symbol = to_upper(trim(*start_symbol));
  if (symbol.empty()) return std::nullopt;
  return symbol;
}

}  // namespace quillon_gui
