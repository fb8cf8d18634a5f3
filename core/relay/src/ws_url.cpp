#include "ws_url.hpp"

#include "quillon/ws_client.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cstddef>

namespace quillon::ws_client {

namespace detail {

Result<RelayUrl> parse_url(std::string_view url) {
  const auto invalid = [](std::string_view why) { return Error("invalid WebSocket URL: " + std::string(why)); };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  RelayUrl out;
  const std::string_view scheme = url.substr(0, sep);
  if (text::iequals_ascii(scheme, "wss")) {
    out.tls = true;
  } else if (!text::iequals_ascii(scheme, "ws")) {
    return invalid("the scheme must be ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  const std::size_t auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after the IPv6 address");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid("missing host");
  if (port.empty()) {
    if (authority.ends_with(':')) return invalid("empty port");
    port = out.tls ? "443" : "80";
  } else {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return invalid("the port is not a number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return invalid("the port is out of range");
    }
    if (value == 0) return invalid("the port is out of range");
  }
  out.host = std::string(host);
  out.port = std::string(port);
  out.host_header = std::string(authority);
  // A fragment never goes on the wire.
  rest = rest.substr(0, rest.find('#'));
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

}  // namespace detail

std::string mask_api_key(std::string_view url) {
  constexpr std::string_view kParam = "api_key=";
  std::string out;
  out.reserve(url.size());
  std::size_t done = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = url.find(kParam, from)) != std::string_view::npos;) {
    from = at + 1;
    // Only a parameter of that name, wherever it stands: not a longer name ending in it.
    if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
    const std::size_t value = at + kParam.size();
    const std::size_t end = std::min(url.find_first_of("&#", value), url.size());
    out.append(url.substr(done, value - done));
    if (end > value) out += "***";
    done = from = end;
  }
  out.append(url.substr(done));
  return out;
}

}  // namespace quillon::ws_client
