#include "quillon/quic_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace quillon::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::Task;

constexpr auto kReconnectPause = 3s;
// Stream records the connection hands over per hop. Only streams whose record is whole already
// join the oldest, so the batch never waits for more than the stream at hand.
constexpr std::size_t kStreamBatch = 64;

std::shared_ptr<spdlog::logger> logger() { return qlog::get("quillon::quic_client"); }

// A JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD rather than
// failing the line.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

// The bytes before the line feed must be UTF-8; the position of the first bad byte says where.
std::optional<std::size_t> invalid_utf8_at(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return i;
    }
    if (i + len > bytes.size()) return i;
    std::uint32_t cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// Stores what the handshake ends with, so it can race the shutdown watch as a plain wait.
Task<void> await_connect(quic::Endpoint& endpoint, const quic::ClientConfig& config, const Target& target,
                         std::optional<quic::Result<quic::Connection>>& out) {
  out.emplace(co_await endpoint.connect(config, target.address, target.server_name));
}

// One record through sequence tracking and dispatch. False: a receiver is gone.
Task<bool> deliver(L2Envelope envelope, std::uint64_t& last_seen, FeedSenders& senders) {
  track_sequence(envelope.seq, last_seen);
  L2Message message = std::move(envelope.message);
  const DispatchOutcome outcome = co_await dispatch_l2_message(std::move(message), senders);
  co_return outcome == DispatchOutcome::Delivered;
}

// One one-way stream's record, as the connection took it off the stream. False: a receiver is
// gone. A stream that failed or broke the rules has already been let go.
Task<bool> deliver_stream_record(quic::FramedRecord record, std::uint64_t& last_seen, FeedSenders& senders) {
  switch (record.kind) {
    case quic::FramedRecord::Kind::failed:
      co_return true;
    case quic::FramedRecord::Kind::too_large:
      logger()->warn("QUIC reliable stream payload too large: {} bytes", record.length);
      co_return true;
    case quic::FramedRecord::Kind::record:
      break;
  }
  auto envelope = L2Envelope::decode(std::span<const std::uint8_t>(record.bytes));
  if (!envelope) {
    logger()->debug("Failed to decode QUIC stream payload: {}", envelope.error().message());
    co_return true;
  }
  L2Envelope decoded = std::move(envelope).value();
  co_return co_await deliver(std::move(decoded), last_seen, senders);
}

Task<Status> write_line(quic::SendStream& send, const std::string& line) {
  auto written = co_await send.write_all(std::string_view(line));
  if (!written) co_return Error(written.error().message());
  co_return ok_status();
}

// Everything after the subscription: the four sources in their fixed order, first ready wins.
Task<Status> receive_loop(quic::Connection& conn, quic::SendStream& control, const std::string& symbol,
                          FeedSenders& senders, Commands& commands, rt::WatchReceiver<bool>& shutdown) {
  auto log = logger();
  std::uint64_t last_seen = 0;
  // Records of streams already taken off the connection, each one still a ready stream in the
  // order below: the sources before it are looked at again before each is handled.
  std::deque<quic::FramedRecord> streams;
  for (;;) {
    if (shutdown.has_changed()) {
      const bool sender_alive = co_await shutdown.changed();
      if (!sender_alive || shutdown.borrow()) {
        log->info("L2 QUIC: shutdown signal for {}", symbol);
        conn.close(0, "shutdown");
        co_return ok_status();
      }
      continue;
    }
    if (commands.listening) {
      if (auto command = commands.receiver.try_recv()) {
        const std::int32_t depth = command->depth;
        const std::string line = set_depth_line(symbol, depth);
        if (auto st = co_await write_line(control, line); !st)
          log->warn("L2 QUIC: failed to send set_depth: {}", st.error().message());
        else
          log->debug("L2 QUIC: sent set_depth {} for {}", depth, symbol);
        continue;
      }
      if (commands.receiver.is_closed()) {
        log->debug("L2 QUIC: command channel closed for {}", symbol);
        commands.listening = false;
        continue;
      }
    }
    if (auto datagram = conn.try_datagram()) {
      auto envelope = L2Envelope::decode(std::span<const std::uint8_t>(*datagram));
      if (!envelope) {
        log->debug("Failed to decode QUIC datagram: {}", envelope.error().message());
        continue;
      }
      L2Envelope record = std::move(envelope).value();
      if (!co_await deliver(std::move(record), last_seen, senders)) co_return ok_status();
      continue;
    }
    if (auto reason = conn.close_reason()) {
      const std::string text = "QUIC datagram read error: " + reason->message();
      log->error("{}", text);
      co_return Error(text);
    }
    if (streams.empty()) {
      auto taken = co_await conn.take_framed(kMaxStreamRecord, kStreamBatch);
      for (auto& record : taken) streams.push_back(std::move(record));
    }
    if (!streams.empty()) {
      quic::FramedRecord record = std::move(streams.front());
      streams.pop_front();
      if (!co_await deliver_stream_record(std::move(record), last_seen, senders)) co_return ok_status();
      continue;
    }
    if (commands.listening)
      co_await rt::any_ready(shutdown.ready(), commands.receiver.ready(), conn.ready());
    else
      co_await rt::any_ready(shutdown.ready(), conn.ready());
  }
}

Task<void> run_task(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                    rt::WatchReceiver<bool> shutdown, FeedSenders senders, rt::Receiver<ControlCommand> receiver,
                    bool luld_enabled) {
  auto log = logger();
  Commands commands{std::move(receiver)};
  for (;;) {
    if (shutdown.borrow()) {
      log->info("L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    const Status outcome =
        co_await connect_and_run(quic_url, api_key, symbol, luld_enabled, senders, commands, shutdown);
    if (outcome)
      log->info("L2 QUIC: clean disconnect for {}", symbol);
    else
      log->warn("L2 QUIC connection error for {}: {}", symbol, outcome.error().message());
    if (shutdown.borrow()) co_return;
    log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
    co_await rt::any_ready(rt::sleep(kReconnectPause), shutdown.ready());
    if (shutdown.has_changed()) co_return;
  }
}

}  // namespace

// ---- control lines and URL rules ----------------------------------------------------------

std::string auth_line(const std::optional<std::string>& api_key) {
  return R"({"action":"auth","api_key":)" + json_string(api_key.value_or("")) + "}\n";
}

std::string subscribe_line(std::string_view symbol) {
  return R"({"action":"subscribe","symbol":)" + json_string(symbol) + "}\n";
}

std::string luld_subscribe_line(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + json_string(symbol) + "}\n";
}

std::string set_depth_line(std::string_view symbol, std::int32_t depth) {
  return R"({"action":"set_depth","symbol":)" + json_string(symbol) + R"(,"depth":)" + std::to_string(depth) + "}\n";
}

bool auth_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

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

// ---- connection ---------------------------------------------------------------------------

Task<Result<std::string>> read_line(quic::RecvStream& stream) {
  std::vector<std::uint8_t> line;
  line.reserve(256);
  for (;;) {
    std::uint8_t byte = 0;
    auto read = co_await stream.read_exact(std::span<std::uint8_t>(&byte, 1));
    if (!read) co_return Error("read_line failed: " + read.error().message());
    if (byte == '\n') break;
    line.push_back(byte);
    if (line.size() > kMaxReplyLine) co_return Error("Response too large");
  }
  if (auto bad = invalid_utf8_at(line))
    co_return Error("invalid UTF-8 at byte " + std::to_string(*bad) + " of the reply");
  co_return std::string(line.begin(), line.end());
}

Task<Status> connect_and_run(const std::string& quic_url, const std::optional<std::string>& api_key,
                             const std::string& symbol, bool luld_enabled, FeedSenders& senders, Commands& commands,
                             rt::WatchReceiver<bool>& shutdown) {
  auto log = logger();
  auto target = resolve_url(quic_url);
  if (!target) co_return target.error();

  auto config = quic::ClientConfig::create(std::string(kAlpn));
  if (!config) co_return Error(config.error().message());

  // The wildcard address of the target's own family: an IPv4 socket cannot reach an IPv6 relay.
  const asio::ip::address wildcard = target->address.ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                : asio::ip::address(asio::ip::address_v6::any());
  const quic::Address local{wildcard, 0};
  auto endpoint = quic::Endpoint::bind(co_await asio::this_coro::executor, local);
  if (!endpoint) co_return Error(endpoint.error().message());

  std::optional<quic::Result<quic::Connection>> handshake;
  co_await rt::any_ready(shutdown.ready(), await_connect(*endpoint, *config, *target, handshake));
  if (shutdown.has_changed()) {
    // A change or the watch's end during the handshake ends this connection quietly; the task
    // loop then reads the value.
    (void)co_await shutdown.changed();
    co_return ok_status();
  }
  if (!handshake || !*handshake) co_return Error(handshake ? handshake->error().message() : "handshake ended");
  quic::Connection conn = std::move(*handshake).value();
  log->info("L2 QUIC: connected to {}", target->address.to_string());

  auto control = co_await conn.open_bi();
  if (!control) co_return Error(control.error().message());

  const std::string auth = auth_line(api_key);
  if (auto st = co_await write_line(control->send, auth); !st) co_return st;
  auto reply = co_await read_line(control->recv);
  if (!reply) co_return reply.error();
  if (!auth_accepted(*reply)) co_return Error("QUIC auth failed: " + *reply);
  const std::string subscription = subscribe_line(symbol);
  if (auto st = co_await write_line(control->send, subscription); !st) co_return st;
  if (luld_enabled) {
    const std::string luld = luld_subscribe_line(symbol);
    if (auto st = co_await write_line(control->send, luld); !st) co_return st;
  }
  log->info("{} QUIC: authenticated and subscribed to {}{}", "L2", symbol, luld_enabled ? " (with LULD)" : "");

  co_return co_await receive_loop(conn, control->send, symbol, senders, commands, shutdown);
}

rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string quic_url,
                         std::optional<std::string> api_key, rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled) {
  return rt::spawn(executor, run_task(std::move(symbol), std::move(quic_url), std::move(api_key), std::move(shutdown),
                                      std::move(senders), std::move(commands), luld_enabled));
}

}  // namespace quillon::quic_client
