#include "quillon/ws_client.hpp"

#include "log/log.hpp"
#include "ws_watched_tcp.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <span>
#include <utility>

namespace quillon::ws_client {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using rt::Task;

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
constexpr auto reconnect_pause = 5s;
// A relay that takes the TCP connection and then stalls TLS or the upgrade must not hold the
// attempt for good: past this the attempt is given up and retried after the pause.
constexpr auto connect_limit = 30s;
constexpr auto read_limit = 60s;
// How long a closing handshake may take, whichever side began it: the client's own Close frame is a
// courtesy to the relay, and a relay that never answers it, or never ends the connection after its
// own Close frame, must not keep the task on it.
constexpr auto close_limit = 5s;
// Larger than any record the relay sends (its QUIC streams cap a record at 1,000,000 bytes).
constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

using detail::WatchedTcp;
using detail::WriteWatch;
using PlainWs = websocket::stream<WatchedTcp>;
using TlsWs = websocket::stream<beast::ssl_stream<WatchedTcp>>;

WriteWatch& writes_of(PlainWs& ws) { return *ws.next_layer().watch(); }
WriteWatch& writes_of(TlsWs& ws) { return *ws.next_layer().next_layer().watch(); }

std::shared_ptr<spdlog::logger> logger() { return qlog::get("quillon::ws_client"); }

// ---------------------------------------------------------------------------------------------
// Relay URL

struct RelayUrl {
  bool tls = false;
  std::string host;         // without brackets, for resolution, SNI and verification
  std::string port;
  std::string host_header;  // as written in the URL, brackets and port included
  std::string target;       // path and query
};

// The error texts never quote the URL: it may carry the API key.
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

// ---------------------------------------------------------------------------------------------
// Messages to the relay

std::string compact(const nlohmann::json& j) {
  // nlohmann::json keeps object keys sorted; a symbol that is not valid UTF-8 must not throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string subscribe_text(const std::string& symbol) {
  return compact({{"action", "subscribe"}, {"symbol", symbol}});
}
std::string luld_subscribe_text(const std::string& symbol) {
  return compact({{"action", "subscribe_luld"}, {"symbol", symbol}});
}
std::string set_depth_text(std::int32_t depth, const std::string& symbol) {
  return compact({{"action", "set_depth"}, {"depth", depth}, {"symbol", symbol}});
}
const std::string pong_text = R"({"action":"pong"})";

// ---------------------------------------------------------------------------------------------
// Opening a connection

Error step_error(std::string_view step, const boost::system::error_code& ec) {
  return Error(std::string(step) + ": " + ec.message());
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Verification is never optional: the peer must present a chain to a trusted root and a
// certificate for the URL's host name or address.
Status expect_peer(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error("TLS set-up failed: cannot verify the address " + host);
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return Error("TLS set-up failed: cannot verify the host name " + host);
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return ok_status();
}

template <class Ws>
void configure(Ws& ws) {
  // The limit is the read buffer's (see Reader), not Beast's: Beast's own refusal reports the
  // failed TLS teardown that follows it ("application data after close notify") instead of the
  // message that was too large.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

// One opened connection, plain or TLS.
struct Dialed {
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<TlsWs> tls;
  std::optional<Error> error;
  // For the depth-status bar: a few words of the client's own, never the URL (it carries the key).
  OutageKind outage = OutageKind::Unreachable;
  std::string cause = "connection failed";

  void fail(Error e, std::string why, OutageKind kind = OutageKind::Unreachable) {
    error = std::move(e);
    cause = std::move(why);
    outage = kind;
  }
};

std::string tcp_cause(const boost::system::error_code& ec) {
  if (ec == net::error::connection_refused) return "connection refused";
  if (ec == net::error::timed_out) return "timed out";
  if (ec == net::error::network_unreachable || ec == net::error::host_unreachable) return "network unreachable";
  return "TCP connect failed";
}

// False: `out` holds the failure.
template <class Ws>
Task<bool> upgrade(Ws& ws, const RelayUrl& url, Dialed& out) {
  configure(ws);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, tuple_awaitable);
  if (ec == websocket::error::upgrade_declined) {
    const std::string http = "HTTP " + std::to_string(response.result_int());
    out.fail(Error("WebSocket handshake failed: " + ec.message() + " (" + http + ")"), http, OutageKind::Refused);
    co_return false;
  }
  if (ec) {
    out.fail(step_error("WebSocket handshake failed", ec), "WebSocket handshake failed");
    co_return false;
  }
  co_return true;
}

// A relay that vanishes without a FIN (a dropped Wi-Fi, a sleeping laptop's peer) would leave the
// session "connected" over a frozen book for good: the kernel's probes notice a dead peer within
// about half a minute, while a quiet but live relay answers them and is never dropped.
void keep_alive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive::idle_seconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive::interval_seconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive::probes, sizeof(int));
}

Task<Dialed> open_connection(const RelayUrl& url, ssl::context* tls_context) {
  auto ex = co_await net::this_coro::executor;
  Dialed out;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, tuple_awaitable);
  if (rec) {
    out.fail(step_error("name resolution failed", rec), "DNS resolution failed");
    co_return out;
  }
  if (!url.tls) {
    auto ws = std::make_shared<PlainWs>(ex);
    if (auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, tuple_awaitable); ec) {
      out.fail(step_error("TCP connect failed", ec), tcp_cause(ec));
      co_return out;
    }
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    keep_alive(beast::get_lowest_layer(*ws).socket());
    if (!co_await upgrade(*ws, url, out)) co_return out;
    out.plain = std::move(ws);
    co_return out;
  }
  auto ws = std::make_shared<TlsWs>(ex, *tls_context);
  if (Status peer = expect_peer(ws->next_layer().native_handle(), url.host); !peer) {
    out.fail(peer.error(), "TLS set-up failed");
    co_return out;
  }
  if (auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, tuple_awaitable); ec) {
    out.fail(step_error("TCP connect failed", ec), tcp_cause(ec));
    co_return out;
  }
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  keep_alive(beast::get_lowest_layer(*ws).socket());
  if (auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable); ec) {
    out.fail(step_error("TLS handshake failed", ec), "TLS handshake failed");
    co_return out;
  }
  if (!co_await upgrade(*ws, url, out)) co_return out;
  out.tls = std::move(ws);
  co_return out;
}

// Runs detached and may outlive the client task that started it (a stop abandons it, and name
// resolution cannot be cut short), so it owns everything it touches.
Task<void> open_into(RelayUrl url, std::shared_ptr<ssl::context> tls_context, rt::Sender<Dialed> out) {
  Dialed d;
  try {
    d = co_await open_connection(url, tls_context.get());
  } catch (const boost::system::system_error& e) {
    d.error = Error(e.code().message());
  } catch (const std::exception& e) {
    d.error = Error(e.what());
  }
  co_await out.send(std::move(d));
}

// ---------------------------------------------------------------------------------------------
// The running connection

// One item from the connection's reading half.
struct Incoming {
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  beast::flat_buffer data;
  boost::system::error_code error;  // End only; success means the relay's Close frame
};

struct Unit {};

// How far the reading half may run ahead of the task loop: a burst of small records goes over in
// one hand-over, while a loop held up by a full update channel stops the reading of the connection
// after at most this much.
constexpr std::size_t inbox_records = 64;
constexpr std::size_t inbox_bytes = 1024 * 1024;

// What the reading half has read and the task loop has not taken yet. The reader runs on the
// task's strand, so both sides touch this there only and it needs no lock. The loop takes whatever
// is there whenever it passes; it is woken (the bell) only when the reader has read all that the
// bytes at hand hold, or has filled the inbox, so a burst costs one wake-up, not one per message.
struct Inbox {
  std::deque<Incoming> queue;
  std::size_t bytes = 0;
  bool rung = false;
  std::optional<rt::Sender<Unit>> bell;  // gone with the reader: the loop then sees the bell closed
  bool parked = false;                   // the reader waits for the loop to take the queue

  explicit Inbox(rt::Sender<Unit> b) : bell(std::move(b)) {}

  void ring() {
    if (rung || queue.empty() || !bell) return;
    rung = true;
    (void)bell->try_send(Unit{});
  }
  bool full() const { return queue.size() >= inbox_records || bytes >= inbox_bytes; }
};

// A move-only nullary function, for the work a read hands to its executor.
class Deferred {
 public:
  template <class F>
  explicit Deferred(F&& f) : f_(std::make_unique<Of<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { f_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Of final : Base {
    explicit Of(F&& f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> f_;
};

// Beast completes a read from bytes it already holds by posting the completion, and every post
// is one more round of the strand through the io_context, with a wake-up of another worker: one
// per message. The reader's reads complete through this gate instead. While the reader is starting
// a read on the strand (`collecting` is this thread), what the read hands its executor is kept and
// run right after the start returns, still on the strand and outside Beast's initiation; all other
// work goes to the strand as Asio would send it there. So the messages that the bytes at hand hold
// are read in one pass, and only a read that waits for the network completes through the strand.
struct Gate {
  explicit Gate(rt::Executor s) : strand(std::move(s)) {}

  template <class F>
  void execute(F&& f, bool never) {
    // Only this thread ever stores its own id here, so a relaxed load that finds it is exact.
    if (collecting.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      kept.emplace_back(std::forward<F>(f));
    } else if (never) {
      net::require(strand, net::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      net::prefer(strand, net::execution::blocking.possibly).execute(std::forward<F>(f));
    }
  }

  // Starts `start` on the strand and runs what it hands over at once, until nothing is left.
  template <class Start>
  void collect(Start&& start) {
    struct Over {
      Gate* g;
      ~Over() { g->collecting.store(std::thread::id{}, std::memory_order_relaxed); }
    } over{this};
    collecting.store(std::this_thread::get_id(), std::memory_order_relaxed);
    std::forward<Start>(start)();
    while (!kept.empty()) {
      Deferred f = std::move(kept.front());
      kept.pop_front();
      f();
    }
  }

  bool collecting_here() const { return collecting.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  rt::Executor strand;
  std::atomic<std::thread::id> collecting{};
  std::deque<Deferred> kept;  // on the strand only, while collecting
};

// The executor of the reader's completions: the gate, as Asio's executor model wants it. Asio and
// Beast copy it many times per read, so it holds the gate by plain pointer: the gate lives as long
// as the reader, and whatever is handed to it carries the reader's completion, which owns the reader.
class GateExecutor {
 public:
  explicit GateExecutor(Gate* gate, bool never = false) : gate_(gate), never_(never) {}

  net::execution_context& query(net::execution::context_t) const noexcept {
    return net::query(gate_->strand, net::execution::context);
  }
  net::execution::blocking_t query(net::execution::blocking_t) const noexcept {
    return never_ ? net::execution::blocking_t(net::execution::blocking.never)
                  : net::execution::blocking_t(net::execution::blocking.possibly);
  }
  GateExecutor require(net::execution::blocking_t::never_t) const { return GateExecutor(gate_, true); }
  GateExecutor require(net::execution::blocking_t::possibly_t) const { return GateExecutor(gate_, false); }

  template <class F>
  void execute(F&& f) const {
    gate_->execute(std::forward<F>(f), never_);
  }

  friend bool operator==(const GateExecutor& a, const GateExecutor& b) noexcept {
    return a.gate_ == b.gate_ && a.never_ == b.never_;
  }
  friend bool operator!=(const GateExecutor& a, const GateExecutor& b) noexcept { return !(a == b); }

 private:
  Gate* gate_;
  bool never_;
};

// The reading half: reads messages into the inbox, as many in one pass as the bytes at hand hold,
// until the inbox is full (then it waits for the loop to take it) or the connection ends.
template <class Ws>
class Reader : public std::enable_shared_from_this<Reader<Ws>> {
 public:
  Reader(std::shared_ptr<Ws> ws, std::shared_ptr<Inbox> inbox, rt::Executor strand)
      : ws_(std::move(ws)), inbox_(std::move(inbox)), gate_(std::move(strand)), close_timer_(gate_.strand) {}
  // However the reader ends, the loop then sees the bell closed and never waits for it.
  ~Reader() { inbox_->bell.reset(); }

  // On the strand: the first read, with the watch on the relay's Close frame.
  void start() {
    std::weak_ptr<Reader> weak = this->shared_from_this();
    ws_->control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto self = weak.lock()) self->close_seen();
    });
    read_on();
  }

  // On the strand: reads on, unless a read is under way or the reader is over.
  void read_on() {
    try {
      read_more();
    } catch (...) {
      // Nothing can be read any more: the loop sees the bell closed and gives the connection up.
      ended_ = true;
      inbox_->bell.reset();
    }
  }

 private:
  void read_more() {
    while (!reading_ && !ended_) {
      if (!inbox_->bell || inbox_->bell->is_closed()) {  // the loop has left this connection
        ended_ = true;
        return;
      }
      if (inbox_->full()) {
        inbox_->parked = true;
        inbox_->ring();
        return;
      }
      reading_ = true;
      // A larger message fails the read with buffer_overflow before anything past the limit is kept.
      message_.data.max_size(max_message_bytes);
      gate_.collect([&] {
        ws_->async_read(message_.data, net::bind_executor(GateExecutor(&gate_), Done{this->shared_from_this()}));
      });
      // Still under way: the bytes at hand are used up, so what has been read goes to the loop now.
      if (reading_) inbox_->ring();
    }
  }

  // Beast answers the relay's Close frame inside the read and then waits for the relay to end the
  // connection, with no time limit of its own (it arms its handshake time-out when a read starts,
  // not when the closing does): a relay that never ends it would hold the read, and with it the
  // reconnect, for good. Past the limit the socket is closed under the read, which then ends.
  void close_seen() {
    if (closing_) return;
    closing_ = true;
    close_timer_.expires_after(close_limit);
    close_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self || !self->reading_) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
  }

  struct Done {
    std::shared_ptr<Reader> self;
    void operator()(boost::system::error_code ec, std::size_t) const { self->done(ec); }
  };

  void done(boost::system::error_code ec) {
    reading_ = false;
    Incoming in = std::exchange(message_, Incoming{});
    if (ec) {
      in.kind = Incoming::Kind::End;
      // Once the relay's Close frame is in, however the rest of the closing goes, the relay closed.
      in.error = ec == websocket::error::closed || closing_ ? boost::system::error_code{} : ec;
      if (in.error == websocket::error::buffer_overflow) in.error = websocket::error::message_too_big;
      in.data = beast::flat_buffer{};
      ended_ = true;
      close_timer_.cancel();
      inbox_->queue.push_back(std::move(in));
      inbox_->ring();
      return;
    }
    in.kind = ws_->got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
    inbox_->bytes += in.data.size();
    inbox_->queue.push_back(std::move(in));
    // A read that completed while it was being started is followed up by read_on's own loop.
    if (!gate_.collecting_here()) read_on();
  }

  std::shared_ptr<Ws> ws_;
  std::shared_ptr<Inbox> inbox_;
  Gate gate_;
  net::steady_timer close_timer_;
  Incoming message_;
  bool reading_ = false;
  bool ended_ = false;
  bool closing_ = false;  // the relay's Close frame has come in
};

template <class Ws>
Task<boost::system::error_code> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(text), tuple_awaitable);
  co_return ec;
}

// A Close frame with neither status code nor reason; its outcome does not matter.
template <class Ws>
Task<void> send_close(Ws& ws) {
  ws.set_option(websocket::stream_base::timeout{close_limit, websocket::stream_base::none(), false});
  co_await ws.async_close(websocket::close_reason{}, tuple_awaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// A message over the limit has failed the stream inside Beast, which then writes nothing more: the
// Close frame (1009, masked as a client's must be) goes under it, bounded like the closing handshake.
template <class Ws>
Task<void> refuse_too_big(Ws& ws) {
  std::array<std::uint8_t, 4> mask{};
  std::random_device random;
  for (auto& b : mask) b = static_cast<std::uint8_t>(random());
  const std::uint16_t code = static_cast<std::uint16_t>(websocket::close_code::too_big);
  const std::array<std::uint8_t, 8> frame{0x88,
                                          0x82,
                                          mask[0],
                                          mask[1],
                                          mask[2],
                                          mask[3],
                                          static_cast<std::uint8_t>((code >> 8) ^ mask[0]),
                                          static_cast<std::uint8_t>((code & 0xff) ^ mask[1])};
  beast::get_lowest_layer(ws).expires_after(close_limit);
  co_await net::async_write(ws.next_layer(), net::buffer(frame), tuple_awaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The read limit as a readiness wait on the connection's one timer: losing the race to another
// source is routine and ends quietly, without the exception a cancelled sleep would throw.
Task<void> limit_passed(net::steady_timer& t) {
  t.expires_after(read_limit);
  co_await t.async_wait(tuple_awaitable);
}

// Beside a connection for its whole life, so that a stop request reaches a write wherever the task
// waits on it: inside the reading half (a Pong frame the WebSocket layer writes while a relay that
// has stopped reading fills the socket), or in the task itself (a message of its own). Ends with
// the connection, when the task lets `over`'s sender go.
Task<void> stop_writes_on_request(rt::WatchReceiver<bool> watch, std::shared_ptr<WriteWatch> writes,
                                  rt::Receiver<Unit> over) {
  for (;;) {
    if (watch.has_changed()) {
      watch.mark_seen();
      if (watch.borrow() || watch.has_changed()) {
        writes->stop();
        co_return;
      }
      continue;
    }
    (void)over.try_recv();
    if (over.is_closed()) co_return;
    co_await rt::any_ready(watch.ready(), over.ready());
  }
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == beast::http::error::end_of_stream;
}

enum class After { Reconnect, Pause, End };

class Client {
 public:
  Client(std::string symbol, std::string url, rt::WatchReceiver<bool> shutdown, FeedSenders senders,
         rt::Receiver<ControlCommand> commands, bool luld)
      : symbol_(std::move(symbol)),
        url_(std::move(url)),
        shutdown_(std::move(shutdown)),
        senders_(std::move(senders)),
        commands_(std::move(commands)),
        luld_(luld),
        log_(logger()) {}

  Task<void> run() {
    for (;;) {
      shutdown_.mark_seen();
      if (shutdown_.borrow()) {
        log_->info("L2 WS task: shutdown before connect for {}", symbol_);
        co_return;
      }
      After next = co_await connect_and_serve();
      if (next == After::End) co_return;
      if (next == After::Reconnect) {
        log_->info("L2 WS disconnected for {}, reconnecting in 5s...", symbol_);
      }
      if (failure_) {
        if (auto text = outage_.failed(failure_->first, failure_->second))
          co_await send_own_status(senders_.depth_status, std::move(*text), shutdown_);
        failure_.reset();
      }
      if (!co_await pause()) co_return;
    }
  }

 private:
  // A change of the watch (or its sender leaving) counts as a stop request here.
  Task<bool> pause() {
    const auto until = rt::Clock::now() + reconnect_pause;
    for (;;) {
      if (shutdown_.has_changed()) co_return false;
      if (rt::Clock::now() >= until) co_return true;
      co_await rt::any_ready(shutdown_.ready(), rt::sleep_until(until));
    }
  }

  // Why this attempt or connection failed, for the depth-status bar once it is over.
  void lost(OutageKind kind, std::string cause) { failure_.emplace(kind, std::move(cause)); }

  static std::string read_end_cause(const boost::system::error_code& ec) {
    if (!ec || is_end_of_stream(ec)) return "closed by the relay";
    if (ec == net::error::connection_reset) return "connection reset";
    if (ec == net::error::timed_out) return "timed out";
    return "read error";
  }

  // True when the watch now asks to stop: the value is true or its sender is gone.
  bool stop_requested() {
    shutdown_.mark_seen();
    return shutdown_.borrow() || shutdown_.has_changed();
  }

  Task<After> connect_and_serve() {
    auto url = parse_url(url_);
    if (!url) {
      log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), url.error().message());
      lost(OutageKind::Unreachable, "invalid relay address");
      co_return After::Reconnect;
    }
    std::shared_ptr<ssl::context> tls;
    if (url->tls) {
      if (auto made = tls_context(); made) {
        tls = *made;
      } else {
        log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), made.error().message());
        lost(OutageKind::Unreachable, "TLS set-up failed");
        co_return After::Reconnect;
      }
    }

    // The attempt runs beside the watch on this task's strand, so the connection it opens needs
    // no locking; a stop request abandons it.
    auto ex = co_await net::this_coro::executor;
    auto [dial_tx, dial_rx] = rt::channel<Dialed>(1);
    auto cancel = std::make_shared<net::cancellation_signal>();
    net::co_spawn(ex, open_into(std::move(*url), std::move(tls), std::move(dial_tx)),
                  net::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    std::optional<Dialed> dialed;
    const auto give_up_at = rt::Clock::now() + connect_limit;
    for (;;) {
      if (shutdown_.has_changed()) {
        log_->info("L2 WS task: shutdown during connect for {}", symbol_);
        cancel->emit(net::cancellation_type::terminal);
        co_return After::End;
      }
      if ((dialed = dial_rx.try_recv())) break;
      if (dial_rx.is_closed()) {
        dialed.emplace();
        dialed->fail(Error("the connection attempt ended without a result"), "connection failed");
        break;
      }
      if (rt::Clock::now() >= give_up_at) {
        cancel->emit(net::cancellation_type::terminal);
        dialed.emplace();
        dialed->fail(Error("connection attempt timed out after 30 s"), "timed out");
        break;
      }
      co_await rt::any_ready(shutdown_.ready(), dial_rx.ready(), rt::sleep_until(give_up_at));
    }
    if (dialed->error) {
      log_->warn("L2 WS connect failed ({}): {}", mask_api_key(url_), dialed->error->message());
      lost(dialed->outage, dialed->cause);
      co_return After::Reconnect;
    }
    if (dialed->tls) {
      std::shared_ptr<TlsWs> ws = std::move(dialed->tls);
      const After after = co_await serve(ws);
      co_return after;
    }
    std::shared_ptr<PlainWs> ws = std::move(dialed->plain);
    const After after = co_await serve(ws);
    co_return after;
  }

  Result<std::shared_ptr<ssl::context>> tls_context() {
    if (!tls_) {
      try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's trusted roots.
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        tls_ = std::move(ctx);
      } catch (const boost::system::system_error& e) {
        return Error("TLS set-up failed: " + e.code().message());
      }
    }
    return tls_;
  }

  // The client's own end of a connection on a stop request; every write still under way ends now.
  template <class Ws>
  Task<After> shut_down(Ws& ws) {
    log_->info("L2 WS task: shutdown signal for {}, closing", symbol_);
    writes_of(ws).stop();
    co_await send_close(ws);
    co_return After::End;
  }

  template <class Ws>
  Task<After> serve(const std::shared_ptr<Ws>& ws) {
    const auto ex = co_await net::this_coro::executor;
    WriteWatch& writes = writes_of(*ws);
    // Released on every way out of here, which ends the stop watch beside the connection.
    auto [over_tx, over_rx] = rt::channel<Unit>(1);
    net::co_spawn(ex, stop_writes_on_request(shutdown_, writes_of(*ws).shared_from_this(), std::move(over_rx)),
                  [](std::exception_ptr) {});

    const std::string subscribe = subscribe_text(symbol_);
    if (auto ec = co_await send_text(*ws, subscribe)) {
      // A send that a stop request ended is no failure of the relay's.
      if (writes.stopped()) co_return co_await shut_down(*ws);
      log_->warn("L2 WS subscribe send failed: {}", ec.message());
      lost(OutageKind::Lost, "subscribe failed");
      co_return After::Pause;
    }
    if (luld_) {
      const std::string luld_subscribe = luld_subscribe_text(symbol_);
      if (auto ec = co_await send_text(*ws, luld_subscribe)) {
        if (writes.stopped()) co_return co_await shut_down(*ws);
        log_->warn("L2 WS LULD subscribe send failed: {}", ec.message());
      }
    }
    log_->info("{} WS connected, subscribed to {}{}", "L2", symbol_, luld_ ? " (with LULD)" : "");
    std::uint64_t last_seen = 0;

    auto [bell_tx, bell] = rt::channel<Unit>(1);
    auto inbox = std::make_shared<Inbox>(std::move(bell_tx));
    const auto reader = std::make_shared<Reader<Ws>>(ws, inbox, ex);
    reader->start();
    std::deque<Incoming> taken;
    net::steady_timer limit(ex);

    for (;;) {
      if (shutdown_.has_changed()) {
        if (stop_requested()) co_return co_await shut_down(*ws);
        continue;
      }
      if (commands_open_) {
        if (auto command = commands_.try_recv()) {
          co_await handle(*ws, *command);
          continue;
        }
        if (commands_.is_closed()) {
          log_->debug("L2 WS: command channel closed for {}", symbol_);
          commands_open_ = false;
          continue;
        }
      }
      if (taken.empty() && !inbox->queue.empty()) {
        (void)bell.try_recv();  // a ring for what is taken now
        taken.swap(inbox->queue);
        inbox->bytes = 0;
        inbox->rung = false;
        if (inbox->parked) {
          inbox->parked = false;
          reader->read_on();
        }
      }
      if (!taken.empty()) {
        Incoming in = std::move(taken.front());
        taken.pop_front();
        switch (in.kind) {
          case Incoming::Kind::Binary:
            if (!co_await handle_record(in.data, last_seen)) {
              log_->debug("Receiver dropped, closing WS");
              co_await send_close(*ws);
              co_return After::End;
            }
            break;
          case Incoming::Kind::Text: {
            const std::string text = beast::buffers_to_string(in.data.data());
            co_await handle_text(*ws, text);
            break;
          }
          case Incoming::Kind::End:
            if (in.error == websocket::error::message_too_big) {
              log_->error("L2 WS error: message over the {} MiB limit", max_message_bytes >> 20);
              co_await refuse_too_big(*ws);
              lost(OutageKind::Lost, "message over the 16 MiB limit");
              co_return After::Reconnect;
            }
            // The socket was closed under the read because a write made no progress.
            if (writes.timed_out()) {
              log_->error("L2 WS error: write timed out after {} s", detail::write_limit.count());
              lost(OutageKind::Lost, "timed out");
            } else {
              if (in.error && !is_end_of_stream(in.error)) log_->error("L2 WS error: {}", in.error.message());
              lost(OutageKind::Lost, read_end_cause(in.error));
            }
            co_return After::Reconnect;
        }
        continue;
      }
      (void)bell.try_recv();
      if (bell.is_closed()) {
        lost(OutageKind::Lost, "read error");
        co_return After::Reconnect;
      }
      // A quiet connection is never dropped: when the limit runs out the next pass arms a new one.
      if (commands_open_) {
        co_await rt::any_ready(shutdown_.ready(), commands_.ready(), bell.ready(), limit_passed(limit));
      } else {
        co_await rt::any_ready(shutdown_.ready(), bell.ready(), limit_passed(limit));
      }
    }
  }

  template <class Ws>
  Task<void> handle(Ws& ws, const ControlCommand& command) {
    switch (command.kind) {
      case ControlCommand::Kind::SetDepth:
        const std::string text = set_depth_text(command.depth, symbol_);
        if (auto ec = co_await send_text(ws, text)) {
          if (!writes_of(ws).stopped()) log_->warn("L2 WS: failed to send set_depth: {}", ec.message());
        } else {
          log_->debug("L2 WS: sent set_depth {} for {}", command.depth, symbol_);
        }
        break;
    }
  }

  // False when a receiver of the updates is gone. `data` must outlive the task.
  Task<bool> handle_record(const beast::flat_buffer& data, std::uint64_t& last_seen) {
    const auto bytes = data.data();
    return quillon::handle_record(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        RecordFeed{last_seen, outage_, shutdown_, senders_},
        RecordWords{*log_, "L2", "Failed to decode msgpack L2 message"});
  }

  template <class Ws>
  Task<void> handle_text(Ws& ws, const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) co_return;
    const auto type = json.is_object() ? json.find("type") : json.end();
    if (json.is_object() && type != json.end() && type->is_string()) {
      if (*type == "Ping") {
        co_await send_text(ws, pong_text);
        co_return;
      }
      if (*type == "Status") {
        log_->debug("L2 WS status message: {}", text);
        co_return;
      }
    }
    log_->debug("L2 WS unknown text message: {}", text);
  }

  std::string symbol_;
  std::string url_;
  rt::WatchReceiver<bool> shutdown_;
  FeedSenders senders_;
  rt::Receiver<ControlCommand> commands_;
  bool luld_;
  // Once every command sender is gone the channel stays closed, across reconnects too.
  bool commands_open_ = true;
  // Shared with connection attempts still running after the task has gone.
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<spdlog::logger> log_;
  RelayOutage outage_;
  std::optional<std::pair<OutageKind, std::string>> failure_;
};

Task<void> run_client(std::unique_ptr<Client> client) { co_await client->run(); }

}  // namespace

rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string relay_url,
                         rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled) {
  auto client = std::make_unique<Client>(std::move(symbol), std::move(relay_url), std::move(shutdown),
                                         std::move(senders), std::move(commands), luld_enabled);
  return rt::spawn(std::move(executor), run_client(std::move(client)));
}

std::string mask_api_key(std::string_view url) {
  constexpr std::string_view name = "api_key=";
  std::string out;
  out.reserve(url.size());
  std::size_t done = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = url.find(name, from)) != std::string_view::npos;) {
    from = at + 1;
    // Only a parameter of that name, wherever it stands: not a longer name ending in it.
    if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
    const std::size_t value = at + name.size();
    const std::size_t end = std::min(url.find_first_of("&#", value), url.size());
    out.append(url.substr(done, value - done));
    if (end > value) out += "***";
    done = from = end;
  }
  out.append(url.substr(done));
  return out;
}

}  // namespace quillon::ws_client
