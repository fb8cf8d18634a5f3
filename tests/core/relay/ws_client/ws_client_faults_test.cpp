// The WebSocket relay client through the TCP fault proxy: a reset ends the connection and the
// client comes back after its pause (shortened); a throttled, delayed link loses nothing, and the
// heap does not grow with what is in transit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../fault_seed.hpp"
#include "fault_proxy/tcp_proxy.hpp"
#include "fault_proxy/udp_faults.hpp"
#include "ws_session.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

fault_proxy::TcpProxyOptions towards(const FakeWsRelay& relay, fault_proxy::TcpFaults faults = {},
                                     std::size_t limit = 256 * 1024) {
  fault_proxy::TcpProxyOptions o;
  o.server_port = relay.port();
  o.faults = faults;
  o.buffer_limit = limit;
  return o;
}

std::string url_of(const fault_proxy::TcpFaultProxy& proxy) { return "wss://" + proxy.address() + "/api/ws/l2"; }

TEST(WsClientFaults, AResetEndsTheConnectionAndTheClientReconnectsAfterThePause) {
  const auto timings = short_pause();
  const WsClientTimingsFor shortened(timings);
  qlog::Capture capture;
  FakeWsRelay relay;
  fault_proxy::TcpFaultProxy proxy(towards(relay));
  WsSession s;
  s.start(url_of(proxy));
  ASSERT_TRUE(relay.wait_for_connections(1));
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  relay.send_binary(record(41, depth_at(1)));
  ASSERT_TRUE(s.next(*s.depth));

  const auto reset_at = proxy.reset_all();
  ASSERT_TRUE(logged(capture, info, reconnect_line(timings.reconnect_pause)));
  bool error_logged = false;
  for (const auto& l : capture.lines())
    error_logged |= l.level == err && l.target == kTarget && l.message.starts_with("L2 WS error: ");
  EXPECT_TRUE(error_logged) << "a reset is a read error";

  ASSERT_TRUE(proxy.wait_for_accepts(2, 20s));
  const auto gap = proxy.accept_times().at(1) - reset_at;
  EXPECT_GE(gap, timings.reconnect_pause);
  EXPECT_LT(gap, 20s);
  ASSERT_TRUE(relay.wait_for_connections(2, 20s));
  ASSERT_TRUE(eventually([&] { return capture.count("L2 WS connected, subscribed to ABAT") == 2; }, 10s));
  relay.send_binary(record(1000, depth_at(2)));
  auto d = s.next(*s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 2);
  for (const auto& l : capture.lines()) EXPECT_FALSE(l.message.starts_with("L2 seq gap")) << l.message;
}

TEST(WsClientFaults, AThrottledDelayedLinkLosesNothingAndTheHeapStaysFlat) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  qlog::Capture capture;
  FakeWsRelay relay;
  constexpr std::uint64_t kRate = 2 * 1024 * 1024;
  constexpr std::size_t kBufferLimit = 64 * 1024;
  fault_proxy::TcpFaultProxy proxy(towards(relay, {30ms, kRate}, kBufferLimit));
  WsSession s;
  s.start(url_of(proxy));
  ASSERT_TRUE(relay.wait_for_connections(1));
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));

  // Some 5.5 MB, several times what the link holds at once; the exchange texts vary by the seed.
  constexpr std::uint64_t kTotal = 5000;
  fault_proxy::Rng rng(seed);
  std::vector<std::string> exchanges;
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t bytes = 0;
  for (std::uint64_t seq = 1; seq <= kTotal; ++seq) {
    std::string ex(1000, 'x');
    for (auto& c : ex) c = static_cast<char>('a' + rng.next() % 26);
    records.push_back(record(seq, L2Message{L2Message::Depth{"ABAT", static_cast<std::int32_t>(seq % 40), 1, "ask",
                                                             3.30, static_cast<std::int64_t>(seq), ex}}));
    bytes += records.back().size();
    exchanges.push_back(std::move(ex));
  }
  const auto started = std::chrono::steady_clock::now();
  relay.send_binaries(std::move(records));
  records.clear();
  records.shrink_to_fit();

  // Sampled while the records pass; the relay already holds all of them.
  const std::size_t baseline = heap_in_use();
  std::atomic<std::size_t> peak{baseline};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t now = heap_in_use();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });

  std::uint64_t next = 1;
  while (next <= kTotal) {
    auto d = s.next(*s.depth, 30s);
    ASSERT_TRUE(d) << "record " << next << " never came";
    ASSERT_EQ(static_cast<std::uint64_t>(d->size), next) << "out of order";
    // The viewer keeps the start of each text, which differs from record to record.
    ASSERT_EQ(d->exchange, exchanges[next - 1].substr(0, kMaxExchangeBytes)) << "record " << next << " arrived damaged";
    ++next;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  sampling = false;
  sampler.join();

  std::printf("%zu bytes in %.2f s through a %llu B/s link; heap grew by at most %zu bytes\n", bytes,
              std::chrono::duration<double>(took).count(), static_cast<unsigned long long>(kRate),
              peak.load() - baseline);
  // The throttle was really in the way: the bytes cannot pass faster than the rate.
  EXPECT_GE(std::chrono::duration<double>(took).count(),
            static_cast<double>(bytes - kRate / 100) / static_cast<double>(kRate));
  EXPECT_LE(proxy.peak_buffered(), kBufferLimit);
  // Nothing piles up while the link is slow: the growth stays well under what went through.
  EXPECT_LT(peak.load() - baseline, 4u * 1024 * 1024);
  for (const auto& l : capture.lines()) EXPECT_FALSE(l.message.starts_with("L2 seq gap")) << l.message;
  EXPECT_EQ(proxy.accepted(), 1u);
}

}  // namespace
}  // namespace quillon::testing
