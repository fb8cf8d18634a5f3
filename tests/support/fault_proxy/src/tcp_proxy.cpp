#include "fault_proxy/tcp_proxy.hpp"

#include "endpoint_text.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace fault_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = TcpFaultProxy::Clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

struct Chunk {
  Clock::time_point release;
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
};

// One direction of one connection: what was read and not yet written.
struct Pipe {
  explicit Pipe(asio::io_context& io) : wake_writer(io), wake_reader(io) {}
  std::deque<Chunk> chunks;
  std::size_t buffered = 0;
  bool eof = false;
  Clock::time_point next_send{};
  asio::steady_timer wake_writer;
  asio::steady_timer wake_reader;
};

// A timer used as a wake-up: waits until cancelled (or until `until`).
asio::awaitable<void> wait_on(asio::steady_timer& t, Clock::time_point until = Clock::time_point::max()) {
  t.expires_at(until);
  (void)co_await t.async_wait(kUseTuple);
}

}  // namespace

struct Link {
  explicit Link(asio::io_context& io) : client(io), server(io), up(io), down(io) {}
  tcp::socket client;
  tcp::socket server;
  Pipe up;    // client to server
  Pipe down;  // server to client
  bool closed = false;
  int running = 0;

  void close(bool reset) {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    for (tcp::socket* s : {&client, &server}) {
      if (reset) s->set_option(asio::socket_base::linger(true, 0), ec);
      s->close(ec);
    }
    for (Pipe* p : {&up, &down}) {
      p->wake_reader.cancel();
      p->wake_writer.cancel();
    }
  }
};

struct TcpFaultProxy::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(TcpProxyOptions o) : options(std::move(o)), acceptor(io), work(asio::make_work_guard(io)) {}

  TcpProxyOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  tcp::endpoint local;
  tcp::endpoint server;
  std::list<std::shared_ptr<Link>> links;  // touched on the proxy's thread only
  TcpFaults faults;                         // likewise

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Clock::time_point> accepts;
  std::size_t open = 0;
  std::array<std::uint64_t, 2> forwarded{};
  std::size_t peak = 0;

  void start() {
    faults = options.faults;
    local = tcp::endpoint(asio::ip::make_address(options.listen_host), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    local = acceptor.local_endpoint();
    server = tcp::endpoint(asio::ip::make_address(options.server_host), options.server_port);
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      for (auto& l : links) l->close(false);
      work.reset();
    });
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        accepts.push_back(Clock::now());
      }
      cv.notify_all();
      auto link = std::make_shared<Link>(io);
      link->client = std::move(socket);
      asio::co_spawn(io, run(link), asio::detached);
    }
  }

  asio::awaitable<void> run(std::shared_ptr<Link> link) {
    auto [ec] = co_await link->server.async_connect(server, kUseTuple);
    if (ec) {
      link->close(true);
      co_return;
    }
    boost::system::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->server.set_option(tcp::no_delay(true), ignored);
    links.push_back(link);
    {
      std::lock_guard lock(mu);
      ++open;
    }
    link->running = 4;
    asio::co_spawn(io, reader(link, link->client, link->up), asio::detached);
    asio::co_spawn(io, writer(link, link->server, link->up, Direction::ToServer), asio::detached);
    asio::co_spawn(io, reader(link, link->server, link->down), asio::detached);
    asio::co_spawn(io, writer(link, link->client, link->down, Direction::ToClient), asio::detached);
  }

  void finished(const std::shared_ptr<Link>& link) {
    if (--link->running > 0) return;
    link->close(false);
    links.remove(link);
    std::lock_guard lock(mu);
    --open;
  }

  asio::awaitable<void> reader(std::shared_ptr<Link> link, tcp::socket& from, Pipe& pipe) {
    while (!link->closed) {
      if (pipe.buffered >= options.buffer_limit) {
        co_await wait_on(pipe.wake_reader);
        continue;
      }
      std::vector<std::uint8_t> bytes(std::min(kReadChunk, options.buffer_limit - pipe.buffered));
      auto [ec, n] = co_await from.async_read_some(asio::buffer(bytes), kUseTuple);
      if (link->closed) break;
      if (ec) {
        if (ec == asio::error::eof) {
          pipe.eof = true;
          pipe.wake_writer.cancel();
        } else {
          link->close(false);
        }
        break;
      }
      bytes.resize(n);
      pipe.buffered += n;
      {
        std::lock_guard lock(mu);
        peak = std::max(peak, pipe.buffered);
      }
      pipe.chunks.push_back(Chunk{Clock::now() + faults.delay, std::move(bytes)});
      pipe.wake_writer.cancel();
    }
    finished(link);
  }

  asio::awaitable<void> writer(std::shared_ptr<Link> link, tcp::socket& to, Pipe& pipe, Direction d) {
    while (!link->closed) {
      if (pipe.chunks.empty()) {
        if (pipe.eof) {
          boost::system::error_code ec;
          to.shutdown(tcp::socket::shutdown_send, ec);
          break;
        }
        co_await wait_on(pipe.wake_writer);
        continue;
      }
      Chunk& chunk = pipe.chunks.front();
      if (Clock::now() < chunk.release) {
        co_await wait_on(pipe.wake_writer, chunk.release);
        continue;
      }
      const std::uint64_t rate = faults.bytes_per_second;
      std::size_t slice = chunk.bytes.size() - chunk.sent;
      if (rate > 0) {
        const auto now = Clock::now();
        if (pipe.next_send > now) {
          co_await wait_on(pipe.wake_writer, pipe.next_send);
          continue;
        }
        // Slices of a hundredth of a second keep the pace even.
        slice = std::min<std::size_t>(slice, std::max<std::uint64_t>(1, rate / 100));
        pipe.next_send = std::max(pipe.next_send, now) +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(slice) / static_cast<double>(rate)));
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes.data() + chunk.sent, slice), kUseTuple);
      if (link->closed) break;
      if (ec) {
        link->close(false);
        break;
      }
      {
        std::lock_guard lock(mu);
        forwarded[static_cast<std::size_t>(d)] += n;
      }
      chunk.sent += n;
      pipe.buffered -= n;
      if (chunk.sent == chunk.bytes.size()) pipe.chunks.pop_front();
      pipe.wake_reader.cancel();
    }
    finished(link);
  }
};

TcpFaultProxy::TcpFaultProxy(TcpProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

TcpFaultProxy::~TcpFaultProxy() { impl_->stop(); }

std::uint16_t TcpFaultProxy::port() const { return impl_->local.port(); }

std::string TcpFaultProxy::address() const { return detail::endpoint_text(impl_->local.address(), port()); }

void TcpFaultProxy::set_faults(const TcpFaults& faults) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->faults = faults;
    done.set_value();
  });
  done.get_future().wait();
}

TcpFaultProxy::Clock::time_point TcpFaultProxy::reset_all() {
  std::promise<Clock::time_point> done;
  asio::post(impl_->io, [&] {
    const auto now = Clock::now();
    for (auto& l : impl_->links) l->close(true);
    done.set_value(now);
  });
  return done.get_future().get();
}

std::size_t TcpFaultProxy::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepts.size();
}

std::vector<TcpFaultProxy::Clock::time_point> TcpFaultProxy::accept_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepts;
}

bool TcpFaultProxy::wait_for_accepts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepts.size() >= n; });
}

std::size_t TcpFaultProxy::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::uint64_t TcpFaultProxy::bytes_forwarded(Direction direction) const {
  std::lock_guard lock(impl_->mu);
  return impl_->forwarded[static_cast<std::size_t>(direction)];
}

std::size_t TcpFaultProxy::peak_buffered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

}  // namespace fault_proxy
