#include "ws_relay/fake_ws_relay.hpp"
#include "test_support/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillon::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
constexpr auto kTupleAwaitable = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Output {
  enum class Kind { Binary, Text, Ping, Close, Drop, Reset, Frames };
  Kind kind = Kind::Text;
  std::string data;
  std::optional<std::uint16_t> code;
};

struct Connection {
  virtual ~Connection() = default;
  // Both run on the relay's thread only.
  virtual void push(Output out) = 0;
  // True from the moment the upgrade answer is about to leave until the connection ends.
  virtual bool takes_output() const = 0;
};

// The server's answer to an upgrade request with this Sec-WebSocket-Key.
std::string switching_protocols(beast::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
}

template <class Ws>
class Session;

struct RelayCore {
  using Transport = FakeWsRelay::Transport;
  using Handshake = FakeWsRelay::Handshake;
  using Frame = FakeWsRelay::Frame;
  using Clock = FakeWsRelay::Clock;

  Transport transport;
  // Declared before the io_context so that the coroutine frames it destroys still find them.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handshake handshake = Handshake::Accept;
  FakeWsRelay::Flood flood = FakeWsRelay::Flood::Both;
  // When the newest connection's flood write under way started; empty while none is under way.
  // Only the newest counts: an older connection's flood may still be stalled, on a connection whose
  // end has not reached the relay's kernel yet.
  std::size_t flood_connection = 0;
  std::optional<Clock::time_point> flood_write_since;
  std::vector<Clock::time_point> accepts;
  std::size_t connections = 0;
  std::size_t ended = 0;
  std::size_t pending_outputs = 0;
  std::vector<Frame> frames;
  std::set<std::size_t> open_connections;
  std::function<void(std::size_t, const std::string&)> on_text;
  std::optional<ssl::context> tls;

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::weak_ptr<Connection> newest;  // relay thread only
  std::map<std::size_t, std::weak_ptr<Connection>> by_index;  // relay thread only
  std::thread thread;

  void flood_write(std::size_t connection, bool started) {
    update([&] {
      if (connection < flood_connection) return;
      flood_connection = connection;
      if (started) {
        flood_write_since = Clock::now();
      } else {
        flood_write_since.reset();
      }
    });
  }

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void record(Frame frame) { update([&] { frames.push_back(std::move(frame)); }); }
  void output_done() { update([&] { --pending_outputs; }); }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  // No connection number: the newest connection.
  void queue(Output out, std::size_t to = 0) {
    update([&] { ++pending_outputs; });
    net::post(ioc, [this, to, out = std::move(out)]() mutable {
      std::shared_ptr<Connection> conn;
      if (to == 0) {
        conn = newest.lock();
      } else if (auto it = by_index.find(to); it != by_index.end()) {
        conn = it->second.lock();
      }
      if (conn && conn->takes_output()) {
        conn->push(std::move(out));
      } else {
        output_done();
      }
    });
  }

  net::awaitable<void> accept_loop();
  template <class Ws>
  net::awaitable<void> session(std::shared_ptr<Session<Ws>> s);
};

template <class Ws>
tcp::socket& raw_socket(Ws& ws) {
  return beast::get_lowest_layer(ws).socket();
}

template <class Ws>
class Session : public Connection, public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... A>
  Session(RelayCore& relay, A&&... args) : relay_(relay), ws_(std::forward<A>(args)...) {}

  Ws& ws() { return ws_; }
  std::size_t index = 0;
  // Upgrade answer on its way: output is held until the handshake completes.
  bool upgrading = false;
  bool open = false;
  bool close_recorded = false;
  RelayCore& relay_;

  void push(Output out) override {
    queue_.push_back(std::move(out));
    start_writing();
  }
  bool takes_output() const override { return upgrading || open; }

  void start_writing() {
    if (!open || writing_ || queue_.empty()) return;
    writing_ = true;
    net::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), net::detached);
  }

  void record_close() {
    if (close_recorded) return;
    close_recorded = true;
    FakeWsRelay::Frame f;
    f.kind = FakeWsRelay::Frame::Kind::Close;
    const auto& cr = ws_.reason();
    if (cr.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(cr.code);
    f.data = std::string(cr.reason.data(), cr.reason.size());
    f.connection = index;
    relay_.record(std::move(f));
  }

  // Whatever was still queued can no longer be written.
  void drop_queued() {
    for (std::size_t i = 0; i < queue_.size(); ++i) relay_.output_done();
    queue_.clear();
  }

  void finish() {
    if (!open) return;
    open = false;
    drop_queued();
    relay_.by_index.erase(index);
    relay_.update([&] {
      ++relay_.ended;
      relay_.open_connections.erase(index);
    });
  }

  void hard_close(bool reset) {
    auto& sock = raw_socket(ws_);
    boost::system::error_code ignored;
    if (reset) sock.set_option(net::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

 private:
  static net::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    auto& ws = self->ws_;
    while (!self->queue_.empty() && self->open) {
      Output out = std::move(self->queue_.front());
      self->queue_.pop_front();
      switch (out.kind) {
        case Output::Kind::Binary:
        case Output::Kind::Text:
          ws.binary(out.kind == Output::Kind::Binary);
          co_await ws.async_write(net::buffer(out.data), kTupleAwaitable);
          break;
        case Output::Kind::Frames:
          co_await net::async_write(ws.next_layer(), net::buffer(out.data), kTupleAwaitable);
          break;
        case Output::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(out.data.data(), out.data.size()), kTupleAwaitable);
          break;
        case Output::Kind::Close: {
          websocket::close_reason cr;
          if (out.code) {
            cr.code = *out.code;
            cr.reason = out.data;
          }
          co_await ws.async_close(cr, kTupleAwaitable);
          self->record_close();
          break;
        }
        case Output::Kind::Drop:
          if constexpr (std::is_same_v<Ws, TlsWs>) {
            // Only our close_notify, without waiting for the client's: a TLS shutdown that also
            // reads would race the session's pending read on the same socket.
            SSL_set_shutdown(ws.next_layer().native_handle(), SSL_RECEIVED_SHUTDOWN);
            co_await ws.next_layer().async_shutdown(kTupleAwaitable);
          }
          {
            boost::system::error_code ignored;
            raw_socket(ws).shutdown(tcp::socket::shutdown_both, ignored);
          }
          self->hard_close(false);
          break;
        case Output::Kind::Reset:
          self->hard_close(true);
          break;
      }
      self->relay_.output_done();
    }
    self->writing_ = false;
  }

  Ws ws_;
  std::deque<Output> queue_;
  bool writing_ = false;
};

net::awaitable<void> RelayCore::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTupleAwaitable);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      continue;
    }
    update([&] { accepts.push_back(Clock::now()); });
    if (tls) {
      auto s = std::make_shared<Session<TlsWs>>(*this, std::move(socket), *tls);
      net::co_spawn(ioc, session<TlsWs>(std::move(s)), net::detached);
    } else {
      auto s = std::make_shared<Session<PlainWs>>(*this, std::move(socket));
      net::co_spawn(ioc, session<PlainWs>(std::move(s)), net::detached);
    }
  }
}

template <class Ws>
net::awaitable<void> RelayCore::session(std::shared_ptr<Session<Ws>> s) {
  auto& ws = s->ws();
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTupleAwaitable);
    if (ec) co_return;
  }
  Handshake mode;
  FakeWsRelay::Flood flood_kind;
  {
    std::lock_guard lock(mutex);
    mode = handshake;
    flood_kind = flood;
  }
  // Not for a relay that stops reading, whose listener already has a fixed buffer: a window
  // shrunk under data already on its way can freeze the connection in the kernel with the client's
  // socket still taking bytes, and the point of that mode is a client whose writes are held up.
  if (mode == Handshake::AcceptThenClose || mode == Handshake::CloseAfterFirstMessage) {
    // A small, fixed receive buffer: a large message from the client cannot vanish into it
    // before the socket closes.
    boost::system::error_code ignored;
    raw_socket(ws).set_option(net::socket_base::receive_buffer_size(64 * 1024), ignored);
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kTupleAwaitable); ec) co_return;

  if (mode == Handshake::Refuse) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "forbidden";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, kTupleAwaitable);
    s->hard_close(false);
    co_return;
  }
  if (mode == Handshake::Hang) {
    // Holds the connection until the client gives up on it.
    char byte;
    co_await ws.next_layer().async_read_some(net::buffer(&byte, 1), kTupleAwaitable);
    co_return;
  }

  if (mode == Handshake::AcceptThenClose) {
    // The upgrade answer and the end of the socket leave in one go, with no turn of the event loop
    // between them: the client sees its handshake succeed on a connection that is already gone.
    if constexpr (std::is_same_v<Ws, PlainWs>) {
      const std::string answer = switching_protocols(req[http::field::sec_websocket_key]);
      boost::system::error_code ec;
      net::write(raw_socket(ws), net::buffer(answer), ec);
      update([&] { ++connections; });
      s->hard_close(false);
    }
    co_return;
  }

  ws.read_message_max(64 * 1024 * 1024);
  ws.control_callback([self = s.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      self->record_close();
      return;
    }
    FakeWsRelay::Frame f;
    f.kind = kind == websocket::frame_type::ping ? FakeWsRelay::Frame::Kind::Ping : FakeWsRelay::Frame::Kind::Pong;
    f.data = std::string(payload.data(), payload.size());
    f.connection = self->index;
    self->relay_.record(std::move(f));
  });
  // The client may see the upgrade answer, and a test may script output to the connection it now
  // holds, before this coroutine runs again: the connection is the newest from before the answer
  // leaves, and what is scripted meanwhile waits for the handshake to complete.
  s->upgrading = true;
  newest = s;
  auto [accept_error] = co_await ws.async_accept(req, kTupleAwaitable);
  s->upgrading = false;
  if (accept_error) {
    s->drop_queued();
    co_return;
  }

  s->open = true;
  update([&] {
    s->index = ++connections;
    open_connections.insert(s->index);
  });
  by_index[s->index] = s;
  s->start_writing();

  if (mode == Handshake::FloodWithoutReading && flood_kind == FakeWsRelay::Flood::Nothing) {
    // A reset is the only news that can reach a relay that neither reads nor writes.
    flood_write(s->index, true);
    co_await raw_socket(ws).async_wait(tcp::socket::wait_error, kTupleAwaitable);
    flood_write(s->index, false);
    s->finish();
    co_return;
  }
  if (mode == Handshake::FloodWithoutReading) {
    // Framed ahead, one write of about 64 kB at a time, under the WebSocket layer.
    const std::string ping_frame = FakeWsRelay::frame(0x89, std::string(125, 'p'));
    const std::string text_ping = FakeWsRelay::frame(0x81, R"({"type":"Ping"})");
    std::string chunk;
    for (std::size_t i = 0; chunk.size() < 64 * 1024; ++i) {
      const bool ping_frame_next = flood_kind == FakeWsRelay::Flood::PingFrames ||
                         (flood_kind == FakeWsRelay::Flood::Both && i % 2 == 0);
      chunk += ping_frame_next ? ping_frame : text_ping;
    }
    for (;;) {
      flood_write(s->index, true);
      auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(chunk), kTupleAwaitable);
      flood_write(s->index, false);
      if (ec) break;
    }
    s->finish();
    co_return;
  }

  if (mode == Handshake::NeverClose) {
    // Bytes in, nothing out: a Close frame from the client is read and ignored, so it gets no
    // answer; so is the client's end of its side (its FIN, its TLS close), and the socket stays
    // open until the relay stops.
    std::array<char, 4096> ignored;
    for (;;) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(net::buffer(ignored), kTupleAwaitable);
      if (ec) break;
    }
    net::steady_timer never(ioc, net::steady_timer::time_point::max());
    co_await never.async_wait(kTupleAwaitable);
    co_return;
  }

  for (;;) {
    beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, kTupleAwaitable);
    if (ec) {
      if (ec == websocket::error::closed) s->record_close();
      break;
    }
    Frame f;
    f.kind = ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    f.data = beast::buffers_to_string(message.data());
    f.connection = s->index;
    const bool text = f.kind == Frame::Kind::Text;
    std::string data = text ? f.data : std::string();
    record(std::move(f));
    if (text) {
      std::function<void(std::size_t, const std::string&)> callback;
      {
        std::lock_guard lock(mutex);
        callback = on_text;
      }
      if (callback) callback(s->index, data);
    }
    if (mode == Handshake::CloseAfterFirstMessage) {
      s->hard_close(false);
      break;
    }
  }
  s->finish();
}

}  // namespace

struct FakeWsRelay::Impl : RelayCore {};

namespace {

void start_listening(RelayCore& impl, std::uint16_t port = 0) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(net::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  net::co_spawn(impl.ioc, impl.accept_loop(), net::detached);
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

void use_tls_files(RelayCore& impl, const std::string& cert_file, const std::string& key_file) {
  impl.tls.emplace(ssl::context::tls_server);
  impl.tls->use_certificate_chain_file(cert_file);
  impl.tls->use_private_key_file(key_file, ssl::context::pem);
}

}  // namespace

FakeWsRelay::FakeWsRelay(Transport transport, std::string cert_dir) : impl_(std::make_shared<Impl>()) {
  impl_->transport = transport;
  if (transport == Transport::Tls) {
    if (cert_dir.empty()) cert_dir = test_ca::dir();
    use_tls_files(*impl_, cert_dir + "/server.pem", cert_dir + "/server-key.pem");
  }
  start_listening(*impl_);
}

FakeWsRelay::FakeWsRelay(TlsSetup setup) : impl_(std::make_shared<Impl>()) {
  impl_->transport = Transport::Tls;
  const std::string dir = test_ca::dir();
  use_tls_files(*impl_, setup.cert_file.empty() ? dir + "/server.pem" : setup.cert_file,
                setup.key_file.empty() ? dir + "/server-key.pem" : setup.key_file);
  start_listening(*impl_, setup.port);
}

FakeWsRelay::~FakeWsRelay() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeWsRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeWsRelay::url(std::string_view target) const {
  std::string scheme = impl_->transport == Transport::Tls ? "wss" : "ws";
  return scheme + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void FakeWsRelay::set_handshake(Handshake mode) {
  if (mode == Handshake::FloodWithoutReading) {
    // A relay that never reads must fill up and stay full. Left to itself the kernel keeps
    // growing a connection's receive buffer (to tens of megabytes) and compacting the client's
    // small answers in it, so the client's writes are held up only now and then, for minutes. A
    // fixed buffer, set on the listener so that the window is sized from it from the first SYN
    // on (shrinking it under a window already offered freezes the connection instead), fills in
    // seconds and stays full. It stays so for the relay's life.
    const int receive_buffer = 64 * 1024;
    if (::setsockopt(impl_->acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                     sizeof receive_buffer) != 0)
      throw std::runtime_error("fake ws relay: cannot set the listener's receive buffer");
  }
  impl_->update([&] { impl_->handshake = mode; });
}

void FakeWsRelay::set_flood(Flood kind) {
  impl_->update([&] { impl_->flood = kind; });
}

std::size_t FakeWsRelay::tcp_accepts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepts.size();
}

std::vector<FakeWsRelay::Clock::time_point> FakeWsRelay::accept_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepts;
}

std::size_t FakeWsRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeWsRelay::ended_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

std::vector<FakeWsRelay::Frame> FakeWsRelay::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::vector<std::string> FakeWsRelay::texts() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& f : impl_->frames) {
    if (f.kind == Frame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

bool FakeWsRelay::wait_for_tcp_accepts(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->accepts.size() >= n; });
}

bool FakeWsRelay::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->connections >= n; });
}

bool FakeWsRelay::wait_for_ended(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ended >= n; });
}

bool FakeWsRelay::wait_for_frames(const std::function<bool(const std::vector<Frame>&)>& done,
                                  std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return done(impl_->frames); });
}

bool FakeWsRelay::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for_frames(
      [n](const std::vector<Frame>& frames) {
        std::size_t texts = 0;
        for (const auto& f : frames) texts += f.kind == Frame::Kind::Text;
        return texts >= n;
      },
      limit);
}

bool FakeWsRelay::wait_for_flood_stalled(std::chrono::milliseconds limit) const {
  constexpr auto kStalled = std::chrono::milliseconds(500);
  const auto until = Clock::now() + limit;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    const auto now = Clock::now();
    if (impl_->flood_write_since && now - *impl_->flood_write_since >= kStalled) return true;
    if (now >= until) return false;
    // Standing still is no event: look again now and then.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void FakeWsRelay::send_binary(std::vector<std::uint8_t> record) {
  impl_->queue({Output::Kind::Binary, std::string(record.begin(), record.end()), {}});
}

void FakeWsRelay::send_binaries(std::vector<std::vector<std::uint8_t>> records) {
  for (auto& r : records) send_binary(std::move(r));
}

std::string FakeWsRelay::frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

FakeWsRelay::Bulk FakeWsRelay::in_bulk(const std::vector<std::vector<std::uint8_t>>& records) {
  // Final binary frames, as a server sends them, in writes of about 256 kB.
  constexpr std::size_t kWriteSize = 256 * 1024;
  Bulk bulk;
  std::string out;
  out.reserve(kWriteSize + 16);
  for (const auto& r : records) {
    out += frame(0x82, std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
    if (out.size() >= kWriteSize) {
      bulk.writes.push_back(std::exchange(out, {}));
      out.reserve(kWriteSize + 16);
    }
  }
  if (!out.empty()) bulk.writes.push_back(std::move(out));
  return bulk;
}

void FakeWsRelay::send_bulk(Bulk bulk) {
  for (auto& w : bulk.writes) impl_->queue({Output::Kind::Frames, std::move(w), {}});
}

void FakeWsRelay::send_text(std::string text) { impl_->queue({Output::Kind::Text, std::move(text), {}}); }

void FakeWsRelay::send_ping(std::string payload) { impl_->queue({Output::Kind::Ping, std::move(payload), {}}); }

void FakeWsRelay::send_close(std::optional<std::uint16_t> code, std::string reason) {
  impl_->queue({Output::Kind::Close, std::move(reason), code});
}

void FakeWsRelay::drop() { impl_->queue({Output::Kind::Drop, {}, {}}); }

void FakeWsRelay::reset() { impl_->queue({Output::Kind::Reset, {}, {}}); }

bool FakeWsRelay::wait_until_sent(std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->pending_outputs == 0; });
}

void FakeWsRelay::on_text(std::function<void(std::size_t connection, const std::string& text)> callback) {
  impl_->update([&] { impl_->on_text = std::move(callback); });
}

bool FakeWsRelay::is_open(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_connections.count(connection) != 0;
}

void FakeWsRelay::send_binaries_to(std::size_t connection, std::vector<std::vector<std::uint8_t>> records) {
  if (connection == 0) return;  // never a connection's number; 0 would mean the newest one
  for (auto& r : records) impl_->queue({Output::Kind::Binary, std::string(r.begin(), r.end()), {}}, connection);
}

}  // namespace quillon::testing
