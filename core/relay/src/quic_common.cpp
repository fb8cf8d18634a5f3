#include "quillon/quic_common.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace quillon::quic_common {
namespace {

namespace asio = boost::asio;

// Port text as the URL rules take it: decimal, 0 to 65535, an optional leading "+".
Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" with a plain decimal port, the way a socket address is written.
std::optional<quic::Address> socket_address_literal(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto number = parse_port(port);
  if (!number) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    const auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return quic::Address{v6, *number};
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return quic::Address{v4, *number};
}

Result<quic::Address> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0)
    return Error("DNS resolution failed for '" + host + "': " + gai_strerror(rv));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (!found) return Error("No addresses found for '" + host + "'");
  // The first address, whatever its family: no fallback to the others.
  if (found->ai_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, found->ai_addr, sizeof sin);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return quic::Address{asio::ip::address_v4(bytes), port};
  }
  if (found->ai_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, found->ai_addr, sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    return quic::Address{asio::ip::address_v6(bytes, sin6.sin6_scope_id), port};
  }
  return Error("No addresses found for '" + host + "'");
}

}  // namespace

// A JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD rather than
// failing the line.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Target> resolve_url(std::string_view quic_url) {
  constexpr std::string_view scheme = "quic://";
  if (!quic_url.starts_with(scheme)) return Error("QUIC URL must start with quic://");
  const std::string_view rest = quic_url.substr(scheme.size());
  if (auto literal = socket_address_literal(rest)) return Target{*literal, literal->ip.to_string()};
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Error("QUIC URL must include port: " + std::string(rest));
  const std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return Error("Invalid port '" + std::string(port_text) + "': " + port.error().message());
  auto address = lookup(host, *port);
  if (!address) return address.error();
  return Target{*address, host};
}

quic::Address local_wildcard_for(const quic::Address& remote) {
  if (remote.ip.is_v4()) return quic::Address{asio::ip::address_v4::any(), 0};
  return quic::Address{asio::ip::address_v6::any(), 0};
}

}  // namespace quillon::quic_common
