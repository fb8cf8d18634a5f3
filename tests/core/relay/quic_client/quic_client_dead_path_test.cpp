// The QUIC relay client when the path to the relay goes dead for 40 s and then comes back: it
// notices at its idle time-out, logs its lines, keeps trying (each attempt bounded by the handshake
// time-out, then the 3 s pause) and carries on once the path is back. Lower bounds are exact;
// upper bounds leave room for a loaded machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "../../fault_seed.hpp"
#include "../../timed_log.hpp"
#include "fault_proxy/udp_proxy.hpp"
#include "quic_session.hpp"

namespace quillon::testing {
namespace {

using fault_proxy::Direction;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

constexpr auto kIdleTimeout = 30s;
// What bounds a handshake that gets no answer: the QUIC library's handshake time-out (10 s by
// default), and in any case the 30 s idle time-out, which the upper bound allows for.
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kPause = 3s;
constexpr auto kDead = 40s;
constexpr auto kSlack = 15s;
constexpr auto kQuiet = 8s;

TEST(QuicClientDeadPath, NoticesAtTheIdleTimeOutKeepsTryingAndResumes) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  TimedLog log(kTarget);
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  fault_proxy::UdpProxyOptions options;
  options.server_port = relay.port();
  options.seed = seed;
  options.faults.delay = 5ms;
  options.faults.jitter = 2ms;
  fault_proxy::UdpFaultProxy proxy(options);

  const std::string subscribed = "L2 QUIC: authenticated and subscribed to ABAT";
  const std::string reconnecting = "L2 QUIC disconnected for ABAT, reconnecting in 3s...";
  const std::string timed_out = "L2 QUIC connection error for ABAT: timed out";
  {
    QuicSession s;
    s.start("quic://" + proxy.address());
    ASSERT_TRUE(log.wait_for(info, subscribed, 1, 30s));
    relay.send_datagram(record(1, depth_at(1)));
    ASSERT_TRUE(s.next(*s.depth, 10s));

    // A quiet spell first, as between two bursts of a thin book: the idle time-out then runs out
    // while the path is still dead, and the first new attempt falls wholly inside the dead time.
    std::this_thread::sleep_for(kQuiet);
    const auto died = proxy.kill_path(kDead);
    const auto back = died + kDead;
    const auto last_heard = proxy.last_delivered(Direction::ToClient);
    ASSERT_TRUE(last_heard);

    // Noticed at the idle time-out, counted from the last packet that reached the client.
    const auto failure = "QUIC datagram read error: timed out";
    const auto noticed = log.wait_for(err, failure, 1, kIdleTimeout + kSlack + 10s);
    ASSERT_TRUE(noticed) << "the dead path was never noticed";
    EXPECT_GE(noticed->at - *last_heard, kIdleTimeout);
    EXPECT_LE(noticed->at - died, kIdleTimeout + kSlack);
    EXPECT_TRUE(log.wait_for(warn, "L2 QUIC connection error for ABAT: " + std::string(failure), 1, 5s));
    ASSERT_TRUE(log.wait_for(info, reconnecting, 1, 5s));

    // Back within the pause, at most two bounded attempts and the probes of the last one.
    const auto resumed = log.wait_for(info, subscribed, 2, kDead + 2 * (kPause + kHandshakeTimeout) + kSlack * 2);
    ASSERT_TRUE(resumed) << "the client never came back";
    const auto connected = log.entries();

    // Attempt k starts (as the proxy sees a new client port) after the k-th pause, and while the
    // path is dead it ends with a time-out no sooner than the handshake time-out after that.
    const auto pauses = log.matching(info, reconnecting);
    const auto failures = log.matching(warn, timed_out);
    const auto flows = proxy.flow_starts();
    for (const auto& e : connected)
      std::printf("%+8.3f s  %s\n", std::chrono::duration<double>(e.at - died).count(), e.message.c_str());
    ASSERT_GE(failures.size(), 1u) << "no attempt was made and bounded while the path was dead";
    ASSERT_EQ(pauses.size(), failures.size() + 1) << "each failed attempt is followed by one pause";
    ASSERT_EQ(flows.size(), pauses.size() + 1) << "one new client port per attempt";
    for (std::size_t k = 0; k < pauses.size(); ++k) {
      SCOPED_TRACE("attempt " + std::to_string(k + 1));
      EXPECT_GE(flows[k + 1] - pauses[k].at, kPause);
      EXPECT_LE(flows[k + 1] - pauses[k].at, kPause + kSlack);
      if (k < failures.size()) {
        EXPECT_LT(flows[k + 1], back) << "an attempt that started with the path back failed";
        EXPECT_GE(failures[k].at - pauses[k].at, kPause + kHandshakeTimeout);
        EXPECT_LE(failures[k].at - flows[k + 1], kIdleTimeout + kSlack);
        EXPECT_GT(pauses[k + 1].at, failures[k].at);
      }
    }
    // No handshake gets through a dead path.
    std::size_t connects = 0;
    for (const auto& e : connected)
      if (e.level == info && e.message.starts_with("L2 QUIC: connected to ") && ++connects == 2) {
        EXPECT_GE(e.at, back);
        EXPECT_LE(e.at - back, kHandshakeTimeout + kPause + kSlack);
      }
    EXPECT_EQ(connects, 2u);
    EXPECT_GT(proxy.counts(Direction::ToServer).dead, 0u);

    // The new connection carries records again, with a fresh sequence.
    relay.send_datagram(record(5000, depth_at(2)));
    auto d = s.next(*s.depth, 30s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->position, 2);
    EXPECT_EQ(relay.connection_count(), 2u);
  }
  for (const auto& l : capture.lines()) EXPECT_EQ(l.message.find("seq gap"), std::string::npos) << l.message;
}

}  // namespace
}  // namespace quillon::testing
