#include "quillon/quic_common.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "quillon/detail/name_lookup.hpp"
#include "rt/channel.hpp"

namespace quillon::quic_common {
namespace {

namespace asio = boost::asio;

std::atomic<detail::BlockingLookup> blocking_lookup{&detail::system_lookup};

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

// The thread a lookup runs on. Joined once its answer is in: the send that handed the answer over
// may still hold the waiter's strand, and the runtime may end the moment the waiter does. Let go
// if the waiter leaves early (shutdown, abort): it then ends when the resolver answers, and its
// send, finding no receiver, touches nothing of the runtime.
struct LookupThread {
  std::thread thread;
  ~LookupThread() {
    if (thread.joinable()) thread.detach();
  }
};

// The lookup runs on a thread of its own and hands its answer over a channel, so the worker that
// awaits it serves every other task meanwhile.
rt::Task<Result<quic::Address>> lookup(std::string host, std::uint16_t port) {
  auto [answer_tx, answer_rx] = rt::channel<detail::LookupAnswer>(1);
  const detail::BlockingLookup blocking = blocking_lookup.load();
  LookupThread looking;
  try {
    looking.thread = std::thread([blocking, host, tx = std::move(answer_tx)]() mutable {
      detail::LookupAnswer answer;
      try {
        answer = blocking(host);
      } catch (...) {
        answer = detail::LookupAnswer{EAI_MEMORY, {}};  // only an allocation can fail on the way
      }
      (void)tx.try_send(std::move(answer));
    });
  } catch (const std::system_error& e) {
    co_return Error("DNS resolution failed for '" + host + "': " + e.code().message());
  }
  std::optional<detail::LookupAnswer> answer = co_await answer_rx.recv();
  // The thread has nothing left to do but return from its send: a wait of moments.
  looking.thread.join();
  if (!answer) co_return Error("DNS resolution failed for '" + host + "': " + gai_strerror(EAI_FAIL));
  if (answer->code != 0)
    co_return Error("DNS resolution failed for '" + host + "': " + gai_strerror(answer->code));
  // The first address, whatever its family: no fallback to the others.
  if (answer->addresses.empty()) co_return Error("No addresses found for '" + host + "'");
  co_return quic::Address{answer->addresses.front(), port};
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

namespace detail {

LookupAnswer system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rv = getaddrinfo(host.c_str(), nullptr, &hints, &found); rv != 0) return LookupAnswer{rv, {}};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  LookupAnswer answer;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, entry->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, entry->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      answer.addresses.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
  return answer;
}

BlockingLookup replace_blocking_lookup(BlockingLookup lookup) { return blocking_lookup.exchange(lookup); }

}  // namespace detail

}  // namespace quillon::quic_common
