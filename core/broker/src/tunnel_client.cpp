#include "quillon/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "quillon/detail/tunnel_timings.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "quillon/shared_value.hpp"

namespace quillon::tunnel_client {
namespace {

namespace asio = boost::asio;
using rt::Task;

// One read's worth of bytes per copy step; the QUIC side's flow control bounds what is in flight.
constexpr std::size_t kCopyChunk = 64 * 1024;

std::shared_ptr<spdlog::logger> logger() { return qlog::get("quillon::tunnel_client"); }

constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

// "127.0.0.1:54321", "[::1]:54321".
std::string to_text(const Tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Sockets and spawned tasks belong on the runtime's io_context itself, not on the strand of the
// task that made them: every task brings its own strand.
rt::Executor io_executor(const rt::Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  return rt::without_task_strand(ex);
}

SharedValue<detail::TunnelTimings> current_timings;

// The tunnel's own stop, one receiver per session: it turns once the tunnel stops (or its sender,
// the accept loop, is gone), and every wait of a session then ends at once.
using Stop = rt::WatchReceiver<bool>;

constexpr const char* kShutDown = "Tunnel has shut down";

bool stopped(const Stop* stop) { return stop && stop->has_changed(); }

// A session that finds the tunnel stopped closes its connection before it lets go of anything of
// it: nothing more of it reaches the relay, not even a stream's end.
Error shut_down(quic::Connection& connection) {
  connection.close(0, "shutdown");
  return Error(kShutDown);
}

template <class T>
Task<void> keep(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// The result of `op`, or nullopt once `stop` has turned; `op` is then cancelled and has ended, and
// whatever it still produced is let go. Without a stop, the result of `op`.
template <class T>
Task<std::optional<T>> unless_stopped(Stop* stop, Task<T> op) {
  if (!stop) co_return co_await std::move(op);
  std::optional<T> out;
  co_await rt::any_ready(stop->ready(), keep(std::move(op), out));
  if (stop->has_changed()) co_return std::nullopt;
  co_return out;
}

// A reply line, waited for no longer than `limit`.
Task<Result<std::string>> bounded_read_line(quic::RecvStream& stream, std::string_view what,
                                            std::chrono::milliseconds limit) {
  auto line = co_await rt::timeout(limit, read_line(stream));
  if (!line) co_return Error("No reply to the " + std::string(what) + " within " + quic_common::duration_text(limit));
  co_return std::move(*line);
}

// What one copy direction ended with: the bytes copied, or the error that stopped it.
struct Outcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;

  std::string debug() const { return error ? "Err(\"" + *error + "\")" : "Ok(" + std::to_string(bytes) + ")"; }
};

// The two copy directions of a session and, for a session of the tunnel, the one that ends them
// when the tunnel stops. All three run on the session's strand, so none needs a lock.
struct Copies {
  explicit Copies(std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> done)
      : done_tx(std::move(done.first)), done_rx(std::move(done.second)) {}

  // Set once the tunnel has stopped: the connection is closed and the TCP waits are cancelled, and
  // no direction starts a new TCP wait.
  bool stopping = false;
  int running = 2;
  // Turns once both directions have ended.
  rt::WatchSender<bool> done_tx;
  rt::WatchReceiver<bool> done_rx;

  std::string why(std::string message) const { return stopping ? std::string(kShutDown) : std::move(message); }
  void ended() {
    if (--running == 0) done_tx.send(true);
  }
};

Task<void> copy_tcp_to_quic(Tcp::socket& tcp, quic::SendStream& send, Copies& copies, Outcome& out) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (;;) {
    if (copies.stopping) {
      out.error = kShutDown;
      break;
    }
    auto [ec, n] = co_await tcp.async_read_some(asio::buffer(buffer), kAsResult);
    if (ec == asio::error::eof) break;
    if (ec) {
      out.error = copies.why(ec.message());
      break;
    }
    auto written = co_await send.write_all(std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) {
      out.error = copies.why(written.error().message());
      break;
    }
    out.bytes += n;
  }
  // The peer learns that the local client has finished sending; a failure here changes nothing.
  // After a stop the connection is closed, and there is nobody left to tell.
  if (!copies.stopping) (void)co_await send.finish();
  copies.ended();
}

Task<void> copy_quic_to_tcp(quic::RecvStream& recv, Tcp::socket& tcp, Copies& copies, Outcome& out) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (;;) {
    auto read = co_await recv.read_some(std::span<std::uint8_t>(buffer));
    if (!read) {
      out.error = copies.why(read.error().message());
      break;
    }
    if (*read == 0) break;
    if (copies.stopping) {
      out.error = kShutDown;
      break;
    }
    auto [ec, n] = co_await asio::async_write(tcp, asio::buffer(buffer.data(), *read), kAsResult);
    if (ec) {
      out.error = copies.why(ec.message());
      break;
    }
    out.bytes += n;
  }
  // The local client sees the end of data and may still send.
  boost::system::error_code ignored;
  tcp.shutdown(Tcp::socket::shutdown_send, ignored);
  copies.ended();
}

// Ends a session's copies once the tunnel stops. The connection is closed first, so that nothing
// the copies still do or let go reaches the relay; then the TCP waits, which no close of the
// connection would end, are cancelled. The copies themselves are never cancelled: each ends on
// its own and tells how far it got.
Task<void> end_with_tunnel(Stop& stop, Copies& copies, quic::Connection& connection, Tcp::socket& tcp) {
  co_await rt::any_ready(stop.ready(), copies.done_rx.ready());
  if (copies.running == 0 || !stop.has_changed()) co_return;
  copies.stopping = true;
  connection.close(0, "shutdown");
  boost::system::error_code ignored;
  tcp.cancel(ignored);
}

// Both directions at once, until both have ended: one ending does not stop the other.
Task<void> copy_both_ways(Tcp::socket& tcp, quic::BiStream& stream, quic::Connection& connection, Stop* stop,
                          Outcome& up, Outcome& down) {
  using namespace asio::experimental::awaitable_operators;
  Copies copies(rt::watch(false));
  if (!stop) {
    co_await (copy_tcp_to_quic(tcp, stream.send, copies, up) && copy_quic_to_tcp(stream.recv, tcp, copies, down));
    co_return;
  }
  co_await (copy_tcp_to_quic(tcp, stream.send, copies, up) && copy_quic_to_tcp(stream.recv, tcp, copies, down) &&
            end_with_tunnel(*stop, copies, connection, tcp));
}

// ---- the kernel's socket table -----------------------------------------------------------

// An address of /proc/net/tcp{,6}: the raw 32-bit words of the address, each printed as a host
// integer, then the port.
std::optional<Tcp::endpoint> parse_proc_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string port_hex(text.substr(colon + 1));
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const std::string digits(hex.substr(word * 8, 8));
    char* end = nullptr;
    const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), &end, 16));
    if (end != digits.c_str() + digits.size()) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_hex.c_str(), &end, 16);
  if (end == port_hex.c_str() || *end != '\0' || port > 65535) return std::nullopt;
  asio::ip::address address;
  if (hex.size() == 8) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes.data(), v4.size());
    address = asio::ip::address_v4(v4);
  } else {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), bytes.data(), v6.size());
    const asio::ip::address_v6 six(v6);
    address = six.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, six))
                                 : asio::ip::address(six);
  }
  return Tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

Tcp::endpoint unmapped(const Tcp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return Tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  return ep;
}

// The inode of the socket whose local end is `local` and whose remote end is `remote`.
std::optional<std::uint64_t> socket_inode(const Tcp::endpoint& local, const Tcp::endpoint& remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // the column titles
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid, timeout;
      std::uint64_t inode = 0;
      if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      if (inode == 0) continue;  // no socket behind it any more (time-wait and the like)
      const auto row_local = parse_proc_address(local_text);
      const auto row_remote = parse_proc_address(remote_text);
      if (row_local == local && row_remote == remote) return inode;
    }
  }
  return std::nullopt;
}

// Whether this process holds the socket with this inode.
bool holds_socket(std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

// ---- tasks -------------------------------------------------------------------------------

struct Texts {
  std::string url;
  std::string api_key;
  std::string service;
};

// The connection a session has of the relay while it sets up: the one it got from the slot, or
// the one it is making. Closed with "shutdown" the moment the tunnel stops, before the session's
// waits are cancelled, so that nothing the session still does or lets go (a stream's end, a
// request) reaches the relay.
struct InHand {
  std::optional<quic::Connection> connection;
};

Task<void> close_on_stop(Stop& stop, InHand& in_hand) {
  co_await stop.ready();
  // The wait also returns when the set-up ended first and cancelled it.
  if (!stop.has_changed()) co_return;
  if (in_hand.connection) in_hand.connection->close(0, "shutdown");
}

// A new connection to the relay, authenticated; with a stop, none is made, and no line is sent,
// once it has turned.
Task<Result<TunnelConnection>> connect_unless_stopped(const std::string& tunnel_quic_url, const std::string& api_key,
                                                      const Stop* stop, InHand* in_hand) {
  auto log = logger();
  auto target = co_await quic_common::resolve_url(tunnel_quic_url);
  // An answer that comes after the stop is let go.
  if (stopped(stop)) co_return Error(kShutDown);
  if (!target) co_return target.error();

  const detail::TunnelTimings timings = detail::timings();
  auto config = quic::ClientConfig::create(std::string(kAlpn), timings.handshake_timeout);
  if (!config) co_return config.error();
  auto endpoint =
      quic::Endpoint::bind(co_await asio::this_coro::executor, quic_common::local_wildcard_for(target->address));
  if (!endpoint) co_return endpoint.error();

  const std::string address = target->address.to_string();
  log->info("Tunnel connecting to {} ({})", tunnel_quic_url, address);
  auto connected = co_await endpoint->connect(*config, target->address, target->server_name);
  if (!connected) co_return connected.error();
  quic::Connection connection = std::move(connected).value();
  if (in_hand) in_hand->connection = connection;
  if (stopped(stop)) co_return shut_down(connection);
  log->info("Tunnel QUIC connected to {}", address);

  auto auth = co_await connection.open_bi();
  if (!auth) co_return auth.error();
  if (stopped(stop)) co_return shut_down(connection);
  const std::string line = auth_line(api_key);
  if (auto written = co_await auth->send.write_all(std::string_view(line)); !written)
    co_return written.error();
  auto reply = co_await bounded_read_line(auth->recv, "tunnel authentication", timings.reply_timeout);
  if (!reply) co_return std::move(reply).error();
  // Released with the error: the connection closes with its last handle.
  if (reply->find("\"ok\"") == std::string::npos) co_return Error("Tunnel auth failed: " + *reply);
  log->info("Tunnel authenticated with {}", tunnel_quic_url);
  co_return TunnelConnection{std::move(connection), std::move(auth).value()};
}

Task<Result<quic::Connection>> ensure_unless_stopped(std::shared_ptr<ConnectionSlot> slot,
                                                     const std::string& tunnel_quic_url, const std::string& api_key,
                                                     const Stop* stop, InHand* in_hand) {
  // Held across the check and the reconnect: sessions arriving meanwhile wait, then reuse. A stop
  // cancels the holder's waits, so the accept loop that takes the slot at shutdown waits moments.
  auto guard = co_await slot->lock();
  if (guard->shut_down || stopped(stop)) co_return Error(kShutDown);
  if (guard->current) {
    if (!guard->current->connection.close_reason()) co_return guard->current->connection;
    logger()->info("Tunnel QUIC connection lost, reconnecting...");
  }
  auto made = co_await connect_unless_stopped(tunnel_quic_url, api_key, stop, in_hand);
  if (!made) co_return std::move(made).error();
  quic::Connection handle = made->connection;
  // The connection replaced goes with its authentication stream.
  guard->current = std::move(made).value();
  co_return handle;
}

// A session that has its stream and the relay's "connected".
struct Tunnelled {
  quic::Connection connection;
  // A quiet broker (a quiet symbol, after hours) must not let the shared connection reach its
  // idle time-out under the sessions it carries; without sessions it may.
  quic::KeepAlive awake;
  quic::BiStream stream;
};

Task<Result<Tunnelled>> set_up(const Tcp::endpoint& peer, std::shared_ptr<ConnectionSlot> slot, const Texts& texts,
                               const Stop* stop, InHand& in_hand) {
  auto connection = co_await ensure_unless_stopped(std::move(slot), texts.url, texts.api_key, stop, &in_hand);
  if (!connection) co_return std::move(connection).error();
  in_hand.connection = *connection;
  quic::KeepAlive awake = connection->keep_alive();
  auto opened = co_await connection->open_bi();
  if (!opened) co_return Error("Failed to open tunnel stream", opened.error());
  quic::BiStream tunnelled = std::move(opened).value();
  if (stopped(stop)) co_return shut_down(*connection);
  const std::string request = service_line(texts.service);
  if (auto written = co_await tunnelled.send.write_all(std::string_view(request)); !written)
    co_return Error("Failed to send service request", written.error());
  auto reply = co_await bounded_read_line(tunnelled.recv, "service request", detail::timings().reply_timeout);
  if (!reply) co_return std::move(reply).error();
  if (reply->find("\"connected\"") == std::string::npos) co_return Error("Tunnel handshake failed: " + *reply);
  logger()->debug("Tunnel established: {} -> {} (service: {})", to_text(peer), texts.url, texts.service);
  co_return Tunnelled{std::move(connection).value(), std::move(awake), std::move(tunnelled)};
}

// The body of a tunnel session on a TCP stream that stays its caller's, so that the caller can
// tell of a failure before the local client sees its connection close. With a stop, the session
// ends the moment it turns: while it sets up with "Tunnel has shut down", while it carries bytes
// as the connection's loss would end it.
Task<Status> serve(Tcp::socket& stream, const Tcp::endpoint& peer, std::shared_ptr<ConnectionSlot> slot,
                   const Texts& texts, Stop* stop) {
  InHand in_hand;
  std::optional<Result<Tunnelled>> ready;
  if (stop) {
    co_await rt::any_ready(close_on_stop(*stop, in_hand), keep(set_up(peer, std::move(slot), texts, stop, in_hand), ready));
    if (!ready) co_return Error(kShutDown);
  } else {
    ready.emplace(co_await set_up(peer, std::move(slot), texts, nullptr, in_hand));
  }
  if (!*ready) co_return std::move(*ready).error();
  Tunnelled& tunnelled = **ready;

  Outcome up, down;
  co_await copy_both_ways(stream, tunnelled.stream, tunnelled.connection, stop, up, down);
  logger()->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", to_text(peer), up.debug(), down.debug());
  co_return ok_status();
}

Task<void> run_session(Tcp::socket stream, Tcp::endpoint peer, Tcp::endpoint listener,
                       std::shared_ptr<ConnectionSlot> slot, Texts texts, std::shared_ptr<LatestSession> latest,
                       Stop stop) {
  if (!peer_is_this_process(peer, listener)) {
    // Another program, perhaps of another user, would be tunnelled with this user's key.
    logger()->warn("Tunnel refused TCP from {}: not a connection of this program", to_text(peer));
    co_return;
  }
  const std::uint64_t session = latest ? latest->begin() : 0;
  const Status outcome = co_await serve(stream, peer, std::move(slot), texts, &stop);
  if (!outcome) {
    const std::string why = mask_key(outcome.error().message(), texts.api_key);
    logger()->warn("Tunnel session from {} ended: {}", to_text(peer), why);
    if (latest) latest->failed(session, why);
  }
  // Only now does the local client see the end.
  boost::system::error_code ignored;
  stream.close(ignored);
}

Task<void> accept_ready(Tcp::acceptor& acceptor) {
  (void)co_await acceptor.async_wait(Tcp::acceptor::wait_read, kAsResult);
}

// Takes the pending change of the shutdown watch: whether it asks the tunnel to stop. A watch
// whose sender is gone does.
Task<bool> stop_asked(rt::WatchReceiver<bool>& shutdown) {
  const bool sender_alive = co_await shutdown.changed();
  co_return !sender_alive || shutdown.borrow();
}

// Accepts until the shutdown watch asks for a stop (true) or an accept fails (false).
Task<bool> accept_until_stop(Tcp::acceptor& acceptor, const Tcp::endpoint& listener,
                             const std::shared_ptr<ConnectionSlot>& slot, const Texts& texts,
                             rt::WatchReceiver<bool>& shutdown, const std::shared_ptr<LatestSession>& latest,
                             const Stop& sessions_stop) {
  auto log = logger();
  const rt::Executor io = acceptor.get_executor();
  for (;;) {
    // Shutdown first: a pending stop wins over a pending connection.
    if (shutdown.has_changed()) {
      if (co_await stop_asked(shutdown)) co_return true;
      continue;
    }
    Tcp::socket stream(io);
    Tcp::endpoint peer;
    boost::system::error_code ec;
    acceptor.accept(stream, peer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await rt::any_ready(shutdown.ready(), accept_ready(acceptor));
      continue;
    }
    if (ec) {
      log->warn("Tunnel accept error: {}", ec.message());
      co_return false;
    }
    log->debug("Tunnel accepted TCP from {}", to_text(peer));
    rt::spawn(io, run_session(std::move(stream), peer, listener, slot, texts, latest, sessions_stop));
  }
}

Task<void> accept_loop(Tcp::acceptor acceptor, Tcp::endpoint listener, std::shared_ptr<ConnectionSlot> slot, Texts texts,
                       rt::WatchReceiver<bool> shutdown, std::shared_ptr<LatestSession> latest) {
  // Held for the tunnel's whole life: its sessions stop with it, also once the loop is gone.
  auto [stop_sessions, sessions_stop] = rt::watch(false);
  const bool asked = co_await accept_until_stop(acceptor, listener, slot, texts, shutdown, latest, sessions_stop);
  // Closed before the line that says so: from then on the port refuses connections.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (asked) {
    logger()->info("Tunnel accept loop shutting down");
  } else {
    // After an accept error the running sessions go on, until the stop ends them too.
    while (!co_await stop_asked(shutdown)) {
    }
  }
  stop_sessions.send(true);
  auto guard = co_await slot->lock();
  guard->shut_down = true;
  if (guard->current) {
    guard->current->connection.close(0, "shutdown");
    guard->current.reset();
  }
}

}  // namespace

detail::TunnelTimings detail::timings() { return current_timings.get(); }

detail::TunnelTimings detail::replace_timings(TunnelTimings t) { return current_timings.replace(t); }

std::optional<std::string> LatestSession::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::uint64_t LatestSession::begin() {
  std::lock_guard lock(mu_);
  failure_.reset();
  return ++latest_;
}

void LatestSession::failed(std::uint64_t session, std::string why) {
  std::lock_guard lock(mu_);
  // A session overtaken by a newer one no longer speaks for the latest connection.
  if (session == latest_) failure_ = std::move(why);
}

std::string mask_key(std::string text, std::string_view api_key) {
  if (api_key.empty()) return text;
  constexpr std::string_view kMask = "***";
  for (std::size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + kMask.size()))
    text.replace(at, api_key.size(), kMask);
  return text;
}

std::string auth_line(std::string_view api_key) {
  return R"({"action":"auth","api_key":)" + quic_common::json_string(api_key) + "}\n";
}

std::string service_line(std::string_view service_name) {
  return R"({"service":)" + quic_common::json_string(service_name) + "}\n";
}

Task<Result<std::string>> read_line(quic::RecvStream& stream) { return quic_common::read_line(stream); }

bool peer_is_this_process(const Tcp::endpoint& peer, const Tcp::endpoint& listener) {
  const auto inode = socket_inode(unmapped(peer), unmapped(listener));
  return inode && holds_socket(*inode);
}

Task<Result<TunnelConnection>> connect_and_auth(std::string tunnel_quic_url, std::string api_key) {
  co_return co_await connect_unless_stopped(tunnel_quic_url, api_key, nullptr, nullptr);
}

Task<Result<quic::Connection>> ensure_connection(std::shared_ptr<ConnectionSlot> slot, std::string tunnel_quic_url,
                                                 std::string api_key) {
  co_return co_await ensure_unless_stopped(std::move(slot), tunnel_quic_url, api_key, nullptr, nullptr);
}

Task<Status> handle_tcp_connection(Tcp::socket stream, Tcp::endpoint peer, std::shared_ptr<ConnectionSlot> slot,
                                   std::string tunnel_quic_url, std::string api_key, std::string service_name) {
  const Texts texts{std::move(tunnel_quic_url), std::move(api_key), std::move(service_name)};
  co_return co_await serve(stream, peer, std::move(slot), texts, nullptr);
}

Task<Result<Tcp::endpoint>> start_tunnel(std::string tunnel_quic_url, std::string api_key, std::string service_name,
                                         rt::WatchReceiver<bool> shutdown, std::shared_ptr<LatestSession> latest) {
  const rt::Executor io = io_executor(co_await asio::this_coro::executor);
  Tcp::acceptor acceptor(io);
  const Tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The accept loop tests for a connection before it waits for one.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) co_return Error("Failed to bind tunnel listener", Error(ec.message()));
  const Tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  logger()->info("Tunnel listener bound on {}", to_text(local));

  auto slot = std::make_shared<ConnectionSlot>();
  rt::spawn(io, accept_loop(std::move(acceptor), local, std::move(slot),
                            Texts{std::move(tunnel_quic_url), std::move(api_key), std::move(service_name)},
                            std::move(shutdown), std::move(latest)));
  co_return local;
}

}  // namespace quillon::tunnel_client
