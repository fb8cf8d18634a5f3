#include "quillon/quic_common.hpp"

#include <netdb.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "quillon/name_lookup.hpp"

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

// The reason a failed lookup gives: the resolver's own words, or for a failure of the system's,
// that failure's.
std::string lookup_failure(const name_lookup::Answer& answer) {
  if (answer.code == EAI_SYSTEM && answer.system_errno != 0)
    return std::system_category().message(answer.system_errno);
  return gai_strerror(answer.code);
}

rt::Task<Result<quic::Address>> lookup(std::string host, std::uint16_t port) {
  const name_lookup::Answer answer = co_await name_lookup::look_up(host, name_lookup::Sockets::datagram);
  if (answer.code != 0) co_return Error("DNS resolution failed for '" + host + "': " + lookup_failure(answer));
  // The first address, whatever its family: no fallback to the others.
  if (answer.addresses.empty()) co_return Error("No addresses found for '" + host + "'");
  co_return quic::Address{answer.addresses.front(), port};
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d, std::string_view gap) {
  const bool whole_seconds = d.count() % 1000 == 0;
  std::string text = std::to_string(whole_seconds ? d.count() / 1000 : d.count());
  text.append(gap).append(whole_seconds ? "s" : "ms");
  return text;
}

// A JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD rather than
// failing the line.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

rt::Task<Result<Target>> resolve_url(std::string quic_url) {
  constexpr std::string_view kScheme = "quic://";
  if (!quic_url.starts_with(kScheme)) co_return Error("QUIC URL must start with quic://");
  const std::string_view rest = std::string_view(quic_url).substr(kScheme.size());
  if (auto literal = socket_address_literal(rest)) co_return Target{*literal, literal->ip.to_string()};
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) co_return Error("QUIC URL must include port: " + std::string(rest));
  std::string host(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) co_return Error("Invalid port '" + std::string(port_text) + "': " + port.error().message());
  auto address = co_await lookup(host, *port);
  if (!address) co_return std::move(address).error();
  co_return Target{*address, std::move(host)};
}

quic::Address local_wildcard_for(const quic::Address& remote) {
  if (remote.ip.is_v4()) return quic::Address{asio::ip::address_v4::any(), 0};
  return quic::Address{asio::ip::address_v6::any(), 0};
}

}  // namespace quillon::quic_common
