// The two proxies on real loopback sockets: what they let through, how late, how fast, and what
// they drop, with plain blocking peers on the test's side.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <thread>

#include "fault_proxy/tcp_proxy.hpp"
#include "fault_proxy/udp_proxy.hpp"

namespace fault_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Plain sockets with a receive time-out: Asio's blocking calls wait out SO_RCVTIMEO by themselves.
int udp_socket(std::uint16_t connect_port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect_port != 0) {
    a.sin_port = htons(connect_port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Sends back every datagram it gets, until stopped.
struct UdpEcho {
  int fd = udp_socket();
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    std::uint8_t buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }};
  ~UdpEcho() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  std::uint16_t port() const { return port_of(fd); }
};

struct UdpClient {
  int fd;
  explicit UdpClient(std::uint16_t proxy_port) : fd(udp_socket(proxy_port)) {}
  ~UdpClient() { ::close(fd); }
  void send(std::uint32_t n) { ::send(fd, &n, sizeof n, 0); }
  std::optional<std::uint32_t> receive() {
    std::uint32_t n = 0;
    if (::recv(fd, &n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) return std::nullopt;
    return n;
  }
  // The numbers that come back until half a second passes without one.
  std::vector<std::uint32_t> receive_until_quiet() {
    std::vector<std::uint32_t> got;
    while (auto n = receive()) got.push_back(*n);
    return got;
  }
};

UdpProxyOptions towards(std::uint16_t port, std::uint64_t seed, UdpFaults faults = {}) {
  UdpProxyOptions o;
  o.server_port = port;
  o.seed = seed;
  o.faults = faults;
  return o;
}

TEST(UdpFaultProxy, CarriesBothWaysWithItsDelay) {
  UdpEcho echo;
  UdpFaults f;
  f.delay = 50ms;
  UdpFaultProxy proxy(towards(echo.port(), 1, f));
  UdpClient client(proxy.port());
  const auto sent = Clock::now();
  client.send(7);
  EXPECT_EQ(client.receive(), std::optional<std::uint32_t>(7));
  EXPECT_GE(Clock::now() - sent, 100ms);  // 50 ms each way
  EXPECT_EQ(proxy.counts(Direction::ToServer).delivered, 1u);
  EXPECT_EQ(proxy.counts(Direction::ToClient).delivered, 1u);
  EXPECT_EQ(proxy.flow_starts().size(), 1u);
}

TEST(UdpFaultProxy, WhatItDoesNotDropArrivesAndItCountsTheRest) {
  UdpEcho echo;
  UdpFaults f;
  f.loss = 0.2;
  f.duplicate = 0.1;
  f.jitter = 2ms;
  f.delay = 3ms;
  UdpFaultProxy proxy(towards(echo.port(), 2024, f));
  UdpClient client(proxy.port());
  constexpr std::uint32_t kCount = 500;
  for (std::uint32_t i = 0; i < kCount; ++i) client.send(i);
  const auto got = client.receive_until_quiet();
  const Counts up = proxy.counts(Direction::ToServer), down = proxy.counts(Direction::ToClient);
  EXPECT_EQ(up.received, kCount);
  EXPECT_EQ(up.received - up.dropped() + up.duplicated, up.delivered);
  EXPECT_EQ(down.received, up.delivered);
  EXPECT_EQ(got.size(), down.delivered);
  EXPECT_GT(up.lost + down.lost, 100u);
  EXPECT_GT(up.duplicated + down.duplicated, 40u);
}

TEST(UdpFaultProxy, ADeadPathDropsAllUntilRevivedAndANewClientPortIsANewFlow) {
  UdpEcho echo;
  UdpFaultProxy proxy(towards(echo.port(), 3));
  UdpClient first(proxy.port());
  first.send(1);
  EXPECT_EQ(first.receive_until_quiet().size(), 1u);

  proxy.kill_path();
  for (std::uint32_t i = 0; i < 10; ++i) first.send(i);
  UdpClient second(proxy.port());
  second.send(99);
  EXPECT_TRUE(first.receive_until_quiet().empty());
  EXPECT_TRUE(second.receive_until_quiet().empty());
  EXPECT_EQ(proxy.counts(Direction::ToServer).dead, 11u);
  EXPECT_EQ(proxy.flow_starts().size(), 2u);

  proxy.revive_path();
  second.send(5);
  EXPECT_EQ(second.receive_until_quiet(), std::vector<std::uint32_t>{5});
  ASSERT_TRUE(proxy.last_delivered(Direction::ToClient));
}

TEST(UdpFaultProxy, APathDeadForAWhileComesBackByItself) {
  UdpEcho echo;
  UdpFaultProxy proxy(towards(echo.port(), 4));
  UdpClient client(proxy.port());
  const TimePoint died = proxy.kill_path(300ms);
  client.send(1);
  EXPECT_TRUE(client.receive_until_quiet().empty());
  // Keep asking until the path answers; it must not answer before it was due back.
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    client.send(2);
    got = client.receive_until_quiet();
    if (!got.empty()) {
      EXPECT_GE(Clock::now(), died + 300ms);
    }
  }
  EXPECT_EQ(got, std::vector<std::uint32_t>{2});
}

// ---- TCP ---------------------------------------------------------------------------------

// Accepts one connection and hands it to `serve` on a thread of its own.
struct TcpPeer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  explicit TcpPeer(std::function<void(tcp::socket&)> serve)
      : thread([this, serve = std::move(serve)] {
          tcp::socket s(io);
          boost::system::error_code ec;
          acceptor.accept(s, ec);
          if (!ec) serve(s);
        }) {}
  ~TcpPeer() { join(); }
  // What `serve` wrote is the test's to read once this has returned.
  void join() {
    if (thread.joinable()) thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

TcpProxyOptions tcp_towards(std::uint16_t port, TcpFaults faults = {}, std::size_t limit = 256 * 1024) {
  TcpProxyOptions o;
  o.server_port = port;
  o.faults = faults;
  o.buffer_limit = limit;
  return o;
}

TEST(TcpFaultProxy, DelaysEachWay) {
  TcpPeer echo([](tcp::socket& s) {
    char buf[64];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (!ec) asio::write(s, asio::buffer(buf, n), ec);
  });
  TcpFaultProxy proxy(tcp_towards(echo.port(), {80ms, 0}));
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  const auto sent = Clock::now();
  asio::write(s, asio::buffer("ping", 4));
  char back[4];
  asio::read(s, asio::buffer(back));
  EXPECT_GE(Clock::now() - sent, 160ms);
  EXPECT_EQ(std::string(back, 4), "ping");
  EXPECT_EQ(proxy.accepted(), 1u);
}

TEST(TcpFaultProxy, AThrottledLinkKeepsItsRateLosesNothingAndHoldsABoundedBuffer) {
  constexpr std::size_t kTotal = 400 * 1024;
  constexpr std::uint64_t kRate = 1024 * 1024;  // 1 MiB/s: 400 KiB take at least ~0.39 s
  std::vector<std::uint8_t> sent(kTotal);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < kTotal; i += 7) sent[i] = static_cast<std::uint8_t>(i >> 8);
  std::vector<std::uint8_t> got;
  Clock::time_point last{};
  TcpPeer sink([&](tcp::socket& s) {
    std::vector<std::uint8_t> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      last = Clock::now();
    }
  });
  Clock::time_point first{};
  {
    TcpFaultProxy proxy(tcp_towards(sink.port(), {0ms, kRate}, 64 * 1024));
    asio::io_context io;
    auto s = connect_to(io, proxy.port());
    first = Clock::now();
    asio::write(s, asio::buffer(sent));
    s.shutdown(tcp::socket::shutdown_send);
    // The proxy passes the end on once everything is through; the sink then returns.
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(proxy.bytes_forwarded(TcpFaultProxy::Direction::ToServer), kTotal);
    EXPECT_LE(proxy.peak_buffered(), 64u * 1024u);
  }
  sink.join();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent);
  // The first slice of a hundredth of a second goes at once; the rest waits its turn.
  const double least = static_cast<double>(kTotal - kRate / 100) / static_cast<double>(kRate);
  EXPECT_GE(std::chrono::duration<double>(last - first).count(), least);
}

TEST(TcpFaultProxy, AResetEndsBothSidesWithAReset) {
  boost::system::error_code server_saw;
  TcpPeer peer([&](tcp::socket& s) {
    char buf[16];
    while (!server_saw) s.read_some(asio::buffer(buf), server_saw);
  });
  TcpFaultProxy proxy(tcp_towards(peer.port()));
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  ASSERT_TRUE(proxy.wait_for_accepts(1));
  // The proxy holds both ends once a byte has gone through.
  asio::write(s, asio::buffer("x", 1));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      if (proxy.bytes_forwarded(TcpFaultProxy::Direction::ToServer) == 1) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }());
  proxy.reset_all();
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::connection_reset);
  peer.join();
  EXPECT_EQ(server_saw, asio::error::connection_reset) << server_saw.message();
}

}  // namespace
}  // namespace fault_proxy
