#include "tcp_backend/tcp_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tcp_backend {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSourceChunk = 64 * 1024;

// The pattern from byte 0 on, a period longer than a chunk: the chunk that starts at byte `at` is
// this from `at % 26` on. Built a byte at a time once, rather than for every chunk sent (which
// cost a download benchmark more CPU than the transport it measured).
const std::vector<std::uint8_t>& pattern_block() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(kSourceChunk + 26);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
    return b;
  }();
  return block;
}
}  // namespace

struct TcpBackend::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::size_t accepted = 0;
  std::map<std::size_t, std::string> ended;  // by acceptance number

  void record_end(std::size_t number, std::string bytes) {
    {
      std::lock_guard lock(mu);
      ended.emplace(number, std::move(bytes));
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsResult);
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(mu);
        number = accepted++;
      }
      cv.notify_all();
      asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
    }
  }

  // Reads to the end of data; keeps the bytes unless told not to; echoes when asked.
  asio::awaitable<std::uint64_t> read_all(tcp::socket& socket, std::string* keep, bool echo) {
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsResult);
      if (ec) co_return total;
      total += n;
      if (keep) keep->append(buffer.data(), n);
      if (echo) {
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kAsResult);
        if (wec) co_return total;
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t number) {
    socket.set_option(tcp::no_delay(true));
    boost::system::error_code ignored;
    std::string kept;
    switch (options.behaviour) {
      case Behaviour::Greet:
        co_await asio::async_write(socket, asio::buffer(options.greeting), kAsResult);
        [[fallthrough]];
      case Behaviour::Echo:
      case Behaviour::Sink: {
        const bool echo = options.behaviour != Behaviour::Sink;
        const std::uint64_t n = co_await read_all(socket, echo ? &kept : nullptr, echo);
        record_end(number, std::move(kept));
        const std::string end = "END:" + std::to_string(n);
        co_await asio::async_write(socket, asio::buffer(end), kAsResult);
        break;
      }
      case Behaviour::FinishFirst: {
        co_await asio::async_write(socket, asio::buffer(options.greeting), kAsResult);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await read_all(socket, &kept, false);
        record_end(number, std::move(kept));
        break;
      }
      case Behaviour::Source: {
        const std::vector<std::uint8_t>& block = pattern_block();
        std::uint64_t sent = 0;
        while (sent < options.source_bytes) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSourceChunk, options.source_bytes - sent));
          const std::uint8_t* chunk = block.data() + sent % 26;
          auto [ec, w] = co_await asio::async_write(socket, asio::buffer(chunk, n), kAsResult);
          if (ec) break;
          sent += n;
        }
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await read_all(socket, nullptr, false);
        record_end(number, {});
        break;
      }
    }
    socket.close(ignored);
  }
};

TcpBackend::TcpBackend(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TcpBackend::~TcpBackend() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TcpBackend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t TcpBackend::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<std::string> TcpBackend::received() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [number, bytes] : impl_->ended) out.push_back(bytes);
  return out;
}

bool TcpBackend::wait_for_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended.size() >= count; });
}

}  // namespace tcp_backend
