#include "quillon/quic_client.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "quillon/detail/quic_client_timings.hpp"
#include "quillon/shared_value.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace quillon::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::Task;

SharedValue<detail::QuicClientTimings> current_timings;

// Stream records the connection hands over per hop. Only streams whose record is whole already
// join the oldest, so the batch never waits for more than the stream at hand.
constexpr std::size_t kStreamBatch = 256;
// Datagrams taken from the connection per look at its mailbox; one lock for the lot.
constexpr std::size_t kDatagramBatch = 64;

std::shared_ptr<spdlog::logger> logger() { return qlog::get("quillon::quic_client"); }

using quic_common::json_string;

// The URL's target, stored so that a slow name lookup can race the shutdown watch.
Task<void> await_target(const std::string& quic_url, std::optional<Result<Target>>& out) {
  out.emplace(co_await resolve_url(quic_url));
}

// Stores what the handshake ends with, so it can race the shutdown watch as a plain wait.
Task<void> await_connect(quic::Endpoint& endpoint, const quic::ClientConfig& config, const Target& target,
                         std::optional<quic::Result<quic::Connection>>& out) {
  out.emplace(co_await endpoint.connect(config, target.address, target.server_name));
}

// The stream records the connection hands over, stored so the take can race the shutdown watch:
// a stream announced and then stalled must not hold a disconnect up until it is given up.
Task<void> await_streams(quic::Connection& conn, std::vector<quic::FramedRecord>& out) {
  out = co_await conn.take_framed(kMaxStreamRecord, kStreamBatch, detail::timings().stream_stall_limit);
}

// The authentication reply, raced against the shutdown watch for a relay that never answers.
Task<void> await_reply(quic::RecvStream& stream, std::optional<Result<std::string>>& out) {
  out.emplace(co_await quic_common::read_line(stream));
}

// Ends a connection the user asked to stop.
Status close_for_shutdown(quic::Connection& conn, const std::string& symbol) {
  logger()->info("L2 QUIC: shutdown signal for {}", symbol);
  conn.close(0, "shutdown");
  return ok_status();
}

// What one connection shares with the task beyond its given inputs: how far the attempt got,
// and what the depth-status bar has been told.
struct Progress {
  enum class Reached { Nothing, Resolved, Connected, Refused };
  Reached reached = Reached::Nothing;
  RelayOutage& outage;
  // Across the task's connections: a new connection's first snapshot replaces the rows of those
  // before it.
  StoredRows& rows;
};

// One one-way stream's record, as the connection took it off the stream. False: a receiver is
// gone. A stream that failed or broke the rules has already been let go.
Task<bool> deliver_stream_record(quic::FramedRecord record, const RecordFeed& feed, const RecordWords& words) {
  switch (record.kind) {
    case quic::FramedRecord::Kind::failed:
      co_return true;
    case quic::FramedRecord::Kind::too_large:
      words.log.warn("QUIC reliable stream payload too large: {} bytes", record.length);
      co_return true;
    case quic::FramedRecord::Kind::stalled:
      words.log.warn("QUIC reliable stream stalled: no data for {} after {} bytes, stream dropped",
                     quic_common::duration_text(detail::timings().stream_stall_limit), record.received);
      co_return true;
    case quic::FramedRecord::Kind::record:
      break;
  }
  co_return co_await handle_record(record.bytes, feed, words);
}

Task<Status> write_line(quic::SendStream& send, const std::string& line) {
  auto written = co_await send.write_all(std::string_view(line));
  if (!written) co_return written.error();
  co_return ok_status();
}

// Everything after the subscription: the four sources in their fixed order, first ready wins.
Task<Status> receive_loop(quic::Connection& conn, quic::SendStream& control, const std::string& symbol,
                          FeedSenders& senders, Commands& commands, rt::WatchReceiver<bool>& shutdown,
                          Progress& progress) {
  auto log = logger();
  std::uint64_t last_seen = 0;
  progress.rows.new_connection();
  const RecordFeed feed{last_seen, progress.outage, shutdown, senders, &progress.rows};
  const RecordWords datagram_words{*log, "L2 QUIC", "Failed to decode QUIC datagram"};
  const RecordWords stream_words{*log, "L2 QUIC", "Failed to decode QUIC stream payload"};
  // Records of streams already taken off the connection, each one still a ready stream in the
  // order below: the sources before it are looked at again before each is handled.
  std::deque<quic::FramedRecord> streams;
  // Datagrams already taken off the connection, oldest first; like the streams above, each is
  // handled only after the sources before it have been looked at again.
  std::deque<std::vector<std::uint8_t>> datagrams;
  for (;;) {
    if (shutdown.has_changed()) {
      const bool sender_alive = co_await shutdown.changed();
      if (!sender_alive || shutdown.borrow()) co_return close_for_shutdown(conn, symbol);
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
    if (datagrams.empty()) conn.try_datagrams(datagrams, kDatagramBatch);
    if (!datagrams.empty()) {
      const std::vector<std::uint8_t> datagram = std::move(datagrams.front());
      datagrams.pop_front();
      if (!co_await handle_record(datagram, feed, datagram_words)) co_return ok_status();
      continue;
    }
    if (auto reason = conn.close_reason()) {
      const std::string text = "QUIC datagram read error: " + reason->message();
      log->error("{}", text);
      co_return Error(text);
    }
    // Racing the take against the watch costs a task per side: only when a stream is there.
    if (streams.empty() && conn.uni_waiting()) {
      std::vector<quic::FramedRecord> taken;
      co_await rt::any_ready(shutdown.ready(), await_streams(conn, taken));
      // Whatever was taken is kept; the next pass looks at the watch first.
      for (auto& record : taken) streams.push_back(std::move(record));
      if (shutdown.has_changed()) continue;
    }
    if (!streams.empty()) {
      quic::FramedRecord record = std::move(streams.front());
      streams.pop_front();
      if (!co_await deliver_stream_record(std::move(record), feed, stream_words)) co_return ok_status();
      continue;
    }
    if (commands.listening)
      co_await rt::any_ready(shutdown.ready(), commands.receiver.ready(), conn.ready());
    else
      co_await rt::any_ready(shutdown.ready(), conn.ready());
  }
}

Task<Status> run_connection(const std::string& quic_url, const std::optional<std::string>& api_key,
                            const std::string& symbol, bool luld_enabled, FeedSenders& senders, Commands& commands,
                            rt::WatchReceiver<bool>& shutdown, Progress& progress);

// A few words on why an attempt failed, for the depth-status bar. Only the transport's own words
// at the start of the error are looked at: the rest may quote the relay (its reply, its close
// reason), which knows the key.
std::pair<OutageKind, std::string_view> outage_of(Progress::Reached reached, std::string_view error) {
  using Reached = Progress::Reached;
  switch (reached) {
    case Reached::Refused:
      return {OutageKind::Refused, "API key not accepted"};
    case Reached::Nothing:
      if (error.starts_with("DNS resolution failed")) return {OutageKind::Unreachable, "DNS resolution failed"};
      if (error.starts_with("No addresses found")) return {OutageKind::Unreachable, "no address for the host"};
      return {OutageKind::Unreachable, "invalid relay address"};
    case Reached::Resolved:
    case Reached::Connected:
      break;
  }
  const OutageKind kind = reached == Reached::Connected ? OutageKind::Lost : OutageKind::Unreachable;
  for (std::string_view source : {"QUIC datagram read error: ", "QUIC uni stream accept error: "})
    if (error.starts_with(source)) error.remove_prefix(source.size());
  if (error.starts_with("timed out")) return {kind, "timed out"};
  if (error.starts_with("closed by peer")) return {kind, "closed by the relay"};
  if (error.starts_with("reset by peer")) return {kind, "reset by the relay"};
  if (error.starts_with("network error")) return {kind, "network error"};
  if (error.starts_with("the cryptographic handshake failed")) return {kind, "TLS handshake failed"};
  if (error.starts_with("no QUIC version")) return {kind, "no common QUIC version"};
  return {kind, "connection error"};
}

Task<void> run_task(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                    rt::WatchReceiver<bool> shutdown, FeedSenders senders, rt::Receiver<ControlCommand> receiver,
                    bool luld_enabled) {
  auto log = logger();
  Commands commands{std::move(receiver)};
  RelayOutage outage;
  StoredRows rows;
  for (;;) {
    if (shutdown.borrow()) {
      log->info("L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    Progress progress{Progress::Reached::Nothing, outage, rows};
    const Status outcome =
        co_await run_connection(quic_url, api_key, symbol, luld_enabled, senders, commands, shutdown, progress);
    if (outcome)
      log->info("L2 QUIC: clean disconnect for {}", symbol);
    else
      log->warn("L2 QUIC connection error for {}: {}", symbol, outcome.error().message());
    if (shutdown.borrow()) co_return;
    // A clean end is a shutdown or a gone pump: the relay itself is fine.
    if (!outcome) {
      const auto [kind, cause] = outage_of(progress.reached, outcome.error().message());
      if (auto text = outage.failed(kind, cause))
        co_await send_own_status(senders.depth_status, std::move(*text), shutdown);
    }
    const std::chrono::milliseconds pause = detail::timings().reconnect_pause;
    log->info("L2 QUIC disconnected for {}, reconnecting in {}...", symbol, quic_common::duration_text(pause));
    co_await rt::any_ready(rt::sleep(pause), shutdown.ready());
    if (shutdown.has_changed()) co_return;
  }
}

}  // namespace

detail::QuicClientTimings detail::timings() { return current_timings.get(); }

detail::QuicClientTimings detail::replace_timings(QuicClientTimings t) { return current_timings.replace(t); }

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

Task<Result<Target>> resolve_url(std::string quic_url) { return quic_common::resolve_url(std::move(quic_url)); }


// ---- connection ---------------------------------------------------------------------------

Task<Result<std::string>> read_line(quic::RecvStream& stream) { return quic_common::read_line(stream); }

Task<Status> connect_and_run(const std::string& quic_url, const std::optional<std::string>& api_key,
                             const std::string& symbol, bool luld_enabled, FeedSenders& senders, Commands& commands,
                             rt::WatchReceiver<bool>& shutdown) {
  RelayOutage outage;
  StoredRows rows;
  Progress progress{Progress::Reached::Nothing, outage, rows};
  co_return co_await run_connection(quic_url, api_key, symbol, luld_enabled, senders, commands, shutdown, progress);
}

namespace {

Task<Status> run_connection(const std::string& quic_url, const std::optional<std::string>& api_key,
                            const std::string& symbol, bool luld_enabled, FeedSenders& senders, Commands& commands,
                            rt::WatchReceiver<bool>& shutdown, Progress& progress) {
  auto log = logger();
  std::optional<Result<Target>> resolved;
  co_await rt::any_ready(shutdown.ready(), await_target(quic_url, resolved));
  if (shutdown.has_changed()) {
    // As during the handshake: a stop while the name is being looked up ends the attempt quietly.
    (void)co_await shutdown.changed();
    co_return ok_status();
  }
  auto target = std::move(*resolved);
  if (!target) co_return target.error();
  progress.reached = Progress::Reached::Resolved;

  auto config = quic::ClientConfig::create(std::string(kAlpn), detail::timings().handshake_timeout);
  if (!config) co_return config.error();

  // The wildcard address of the target's own family: an IPv4 socket cannot reach an IPv6 relay.
  const asio::ip::address wildcard = target->address.ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                : asio::ip::address(asio::ip::address_v6::any());
  const quic::Address local{wildcard, 0};
  auto endpoint = quic::Endpoint::bind(co_await asio::this_coro::executor, local);
  if (!endpoint) co_return endpoint.error();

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
  progress.reached = Progress::Reached::Connected;

  auto control = co_await conn.open_bi();
  if (!control) co_return control.error();

  const std::string auth = auth_line(api_key);
  if (auto st = co_await write_line(control->send, auth); !st) co_return st;
  std::optional<Result<std::string>> reply;
  co_await rt::any_ready(shutdown.ready(), await_reply(control->recv, reply));
  if (!reply) {
    // Only the watch ends the race without a reply. As during the handshake, any change of it
    // ends the attempt; the task loop then reads the value.
    (void)co_await shutdown.changed();
    co_return close_for_shutdown(conn, symbol);
  }
  if (!*reply) co_return reply->error();
  if (!auth_accepted(**reply)) {
    progress.reached = Progress::Reached::Refused;
    co_return Error("QUIC auth failed: " + **reply);
  }
  const std::string subscription = subscribe_line(symbol);
  if (auto st = co_await write_line(control->send, subscription); !st) co_return st;
  if (luld_enabled) {
    const std::string luld = luld_subscribe_line(symbol);
    if (auto st = co_await write_line(control->send, luld); !st) co_return st;
  }
  log->info("{} QUIC: authenticated and subscribed to {}{}", "L2", symbol, luld_enabled ? " (with LULD)" : "");

  co_return co_await receive_loop(conn, control->send, symbol, senders, commands, shutdown, progress);
}

}  // namespace

rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string quic_url,
                         std::optional<std::string> api_key, rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled) {
  return rt::spawn(executor, run_task(std::move(symbol), std::move(quic_url), std::move(api_key), std::move(shutdown),
                                      std::move(senders), std::move(commands), luld_enabled));
}

}  // namespace quillon::quic_client
