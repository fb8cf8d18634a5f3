#pragma once
// A tunnel started the way the tunnel connect path starts it (a runtime, a session shutdown watch),
// plain blocking TCP clients with deadlines, a TCP client in another process, and helpers to wait
// on log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "quillon/tunnel_client.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "quillon::tunnel_client";

// Upper bounds are generous: the suite runs on busy machines.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline bool logged(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& message,
                   std::chrono::milliseconds limit = 30s) {
  return eventually([&] { return capture.contains(level, kTarget, message); }, limit);
}

// Some line of this level whose message starts with `prefix`.
inline bool logged_prefix(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& prefix,
                          std::chrono::milliseconds limit = 30s) {
  return eventually(
      [&] {
        for (const auto& line : capture.lines())
          if (line.level == level && line.target == kTarget && line.message.starts_with(prefix)) return true;
        return false;
      },
      limit);
}

// Tunnel sessions as their lines count them: each accepted connection ends with one line of its own.
inline std::size_t lines_with_prefix(const qlog::Capture& capture, std::initializer_list<std::string_view> prefixes) {
  std::size_t n = 0;
  for (const auto& line : capture.lines())
    for (auto prefix : prefixes)
      if (line.target == kTarget && line.message.starts_with(prefix)) ++n;
  return n;
}
inline std::size_t accepted_sessions(const qlog::Capture& capture) {
  return lines_with_prefix(capture, {"Tunnel accepted TCP from "});
}
inline std::size_t ended_sessions(const qlog::Capture& capture) {
  return lines_with_prefix(capture, {"Tunnel closed: ", "Tunnel session from ", "Tunnel refused TCP from "});
}

struct TunnelHarness {
  qlog::Capture sessions;
  rt::Runtime runtime{2};
  std::optional<rt::WatchSender<bool>> shutdown_tx;
  std::optional<rt::WatchReceiver<bool>> shutdown_rx;

  TunnelHarness() {
    auto [tx, rx] = rt::watch(false);
    shutdown_tx.emplace(std::move(tx));
    shutdown_rx.emplace(std::move(rx));
  }
  ~TunnelHarness() {
    if (shutdown_tx) shutdown_tx->send(true);
    // Sessions are let finish, so that the next test's relay sees no close of this one's: every
    // accepted connection ends with one line of its own.
    eventually([&] { return ended_sessions() >= accepted_sessions(); }, 30s);
  }

  std::size_t accepted_sessions() const { return testing::accepted_sessions(sessions); }
  std::size_t ended_sessions() const { return testing::ended_sessions(sessions); }
  std::size_t with_prefix(std::initializer_list<std::string_view> prefixes) const {
    return lines_with_prefix(sessions, prefixes);
  }

  Result<tunnel_client::Tcp::endpoint> start(std::string url, std::string api_key = "k3y",
                                             std::string service = "ibkr",
                                             std::shared_ptr<tunnel_client::LatestSession> latest = nullptr) {
    return rt::block_on(runtime.executor(),
                        tunnel_client::start_tunnel(std::move(url), std::move(api_key), std::move(service),
                                                    *shutdown_rx, std::move(latest)));
  }
  void stop() { shutdown_tx->send(true); }
};

// A blocking TCP client whose every wait has a deadline.
class TcpClient {
 public:
  static std::optional<TcpClient> connect(const tunnel_client::Tcp::endpoint& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port());
    addr.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return TcpClient(fd);
  }

  TcpClient(TcpClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TcpClient& operator=(TcpClient&&) = delete;
  ~TcpClient() { close(); }

  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Exactly `n` bytes, or what came before the end of data, an error or the deadline.
  std::string read(std::size_t n, std::chrono::milliseconds limit = 30s) {
    // Straight into the result: a bulk transfer's reads must not cost more than its transport.
    std::string out(n, '\0');
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (have < n) {
      if (!wait_readable(until)) break;
      const ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
  }

  // Sends `bytes` and reads as many back, as from a peer that echoes: what came back, nullopt when
  // the write failed.
  std::optional<std::string> echo(const std::string& bytes, std::chrono::milliseconds limit = 30s) {
    if (!write(bytes)) return std::nullopt;
    return read(bytes.size(), limit);
  }

  // True when the peer ended its sending side (or reset) before the deadline; what arrived
  // before that goes into `got`.
  bool reaches_end(std::string* got = nullptr, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!wait_readable(until)) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      if (got) got->append(buffer, static_cast<std::size_t>(n));
    }
  }

  // "127.0.0.1:<port>", as the tunnel logs its peer.
  std::string local_text() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  bool wait_readable(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int rv = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rv > 0) return true;
      if (rv < 0 && errno != EINTR) return false;
    }
  }
  int fd_ = -1;
};

inline bool connects(const tunnel_client::Tcp::endpoint& to) { return TcpClient::connect(to).has_value(); }

#ifdef QUILLON_FOREIGN_PEER
// A TCP client in another process (tests/core/broker/tunnel_client/foreign_peer.cpp).
class ForeignClient {
 public:
  explicit ForeignClient(std::uint16_t port)
      : pipe_(::popen((std::string(QUILLON_FOREIGN_PEER) + " " + std::to_string(port)).c_str(), "r")) {}
  ~ForeignClient() { output(); }
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;

  // What the other process received before its connection ended (it gives up after 30 s).
  std::string output() {
    if (!pipe_) return out_;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0) out_.append(buffer, n);
    ::pclose(pipe_);
    pipe_ = nullptr;
    return out_;
  }

 private:
  FILE* pipe_;
  std::string out_;
};
#endif

}  // namespace quillon::testing
