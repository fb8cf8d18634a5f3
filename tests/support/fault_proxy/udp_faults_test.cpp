// The UDP fault schedule on a clock the test drives: same seed, same fates; each fault does what it
// says and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fault_proxy/udp_faults.hpp"

namespace fault_proxy {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint() + 1000s;

// n datagrams one way, one every `gap`.
std::vector<Decision> run(UdpFaultSchedule& s, int n, Duration gap = 1ms, Direction d = Direction::ToClient) {
  std::vector<Decision> out;
  for (int i = 0; i < n; ++i) out.push_back(s.on_datagram(d, t0 + i * gap));
  return out;
}

bool same(const Decision& a, const Decision& b) {
  return a.fate == b.fate && a.copies == b.copies && (a.copies < 1 || a.at[0] == b.at[0]) &&
         (a.copies < 2 || a.at[1] == b.at[1]);
}

UdpFaults everything() {
  UdpFaults f;
  f.loss = 0.05;
  f.burst_rate = 0.01;
  f.burst_length = 4;
  f.reorder_rate = 0.1;
  f.reorder_window = 30ms;
  f.delay = 20ms;
  f.jitter = 10ms;
  f.duplicate = 0.02;
  return f;
}

TEST(UdpFaultSchedule, TheSameSeedReplaysTheSameFates) {
  UdpFaultSchedule a(42, everything()), b(42, everything()), c(43, everything());
  const auto ra = run(a, 5000), rb = run(b, 5000), rc = run(c, 5000);
  int differ = 0;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    EXPECT_TRUE(same(ra[i], rb[i])) << "datagram " << i;
    differ += !same(ra[i], rc[i]);
  }
  EXPECT_GT(differ, 100);
  EXPECT_EQ(a.counts(Direction::ToClient).dropped(), b.counts(Direction::ToClient).dropped());
}

TEST(UdpFaultSchedule, DirectionsDrawIndependently) {
  UdpFaultSchedule alone(7, everything()), mixed(7, everything());
  const auto expected = run(alone, 2000, 1ms, Direction::ToClient);
  for (int i = 0; i < 2000; ++i) {
    (void)mixed.on_datagram(Direction::ToServer, t0 + i * 1ms);
    (void)mixed.on_datagram(Direction::ToServer, t0 + i * 1ms);
    EXPECT_TRUE(same(mixed.on_datagram(Direction::ToClient, t0 + i * 1ms), expected[static_cast<std::size_t>(i)]));
  }
  EXPECT_EQ(mixed.counts(Direction::ToServer).received, 4000u);
  EXPECT_EQ(mixed.counts(Direction::ToClient).received, 2000u);
}

TEST(UdpFaultSchedule, LossHitsItsRateAndAHigherRateOnlyAddsLosses) {
  struct Case {
    double rate;
    double low, high;
  };
  const Case cases[] = {{0.0, 0.0, 0.0}, {0.01, 0.008, 0.012}, {0.05, 0.045, 0.055}, {0.10, 0.093, 0.107}};
  std::vector<Decision> previous;
  for (const auto& c : cases) {
    UdpFaults f;
    f.loss = c.rate;
    UdpFaultSchedule s(99, f);
    const auto r = run(s, 50000);
    const auto lost = static_cast<double>(s.counts(Direction::ToClient).lost) / 50000.0;
    EXPECT_GE(lost, c.low) << c.rate;
    EXPECT_LE(lost, c.high) << c.rate;
    EXPECT_EQ(s.counts(Direction::ToClient).dropped(), s.counts(Direction::ToClient).lost);
    for (std::size_t i = 0; i < previous.size(); ++i)
      if (previous[i].fate == Fate::Lost) {
        EXPECT_EQ(r[i].fate, Fate::Lost) << "datagram " << i << " at " << c.rate;
      }
    previous = r;
  }
}

TEST(UdpFaultSchedule, BurstsDropRunsOfTheirLength) {
  UdpFaults f;
  f.burst_rate = 0.01;
  f.burst_length = 5;
  UdpFaultSchedule s(3, f);
  const auto r = run(s, 20000);
  std::vector<int> runs;
  int current = 0;
  for (const auto& d : r) {
    EXPECT_NE(d.fate, Fate::Lost);
    if (d.fate == Fate::BurstLost) {
      ++current;
    } else if (current > 0) {
      runs.push_back(current);
      current = 0;
    }
  }
  ASSERT_GT(runs.size(), 100u);
  // A burst may start right where the last one ended, so a run is a whole number of bursts.
  for (int len : runs) EXPECT_EQ(len % 5, 0) << len;
  EXPECT_EQ(s.counts(Direction::ToClient).burst_lost % 5, 0u);
}

TEST(UdpFaultSchedule, DelayStaysWithinItsJitterAndSpansIt) {
  UdpFaults f;
  f.delay = 20ms;
  f.jitter = 10ms;
  UdpFaultSchedule s(5, f);
  const auto r = run(s, 10000);
  Duration low = Duration::max(), high = Duration::min();
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(r[i].copies, 1);
    const Duration delay = r[i].at[0] - (t0 + static_cast<int>(i) * 1ms);
    EXPECT_GE(delay, 10ms);
    EXPECT_LE(delay, 30ms);
    low = std::min(low, delay);
    high = std::max(high, delay);
  }
  EXPECT_LT(low, 11ms);
  EXPECT_GT(high, 29ms);
}

TEST(UdpFaultSchedule, ReorderedDatagramsAreOvertakenOnlyWithinTheWindow) {
  UdpFaults f;
  f.reorder_rate = 0.2;
  f.reorder_window = 5ms;
  f.delay = 20ms;
  UdpFaultSchedule s(11, f);
  const auto r = run(s, 5000);  // one a millisecond
  int overtaken = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Duration extra = r[i].at[0] - (t0 + static_cast<int>(i) * 1ms) - 20ms;
    if (!r[i].reordered) {
      EXPECT_EQ(extra, Duration::zero());
      continue;
    }
    EXPECT_GT(extra, Duration::zero());
    EXPECT_LE(extra, 5ms);
    for (std::size_t j = i + 1; j < r.size() && j < i + 10; ++j)
      if (r[j].at[0] < r[i].at[0]) {
        ++overtaken;
        EXPECT_LE(j - i, 5u) << "datagram " << j << " overtook " << i << " from outside the window";
      }
  }
  EXPECT_GT(overtaken, 500);
  EXPECT_NEAR(static_cast<double>(s.counts(Direction::ToClient).reordered) / 5000.0, 0.2, 0.02);
}

TEST(UdpFaultSchedule, DuplicatesAreDeliveredTwice) {
  UdpFaults f;
  f.duplicate = 0.1;
  f.delay = 5ms;
  UdpFaultSchedule s(13, f);
  const auto r = run(s, 10000);
  std::uint64_t twice = 0;
  for (const auto& d : r) {
    ASSERT_EQ(d.fate, Fate::Delivered);
    if (d.copies == 2) {
      ++twice;
      EXPECT_EQ(d.at[1], d.at[0]);  // no jitter: the copy leaves with the original
    }
  }
  EXPECT_EQ(twice, s.counts(Direction::ToClient).duplicated);
  EXPECT_NEAR(static_cast<double>(twice) / 10000.0, 0.1, 0.01);
}

TEST(UdpFaultSchedule, ADeadPathDropsEverythingUntilItComesBack) {
  UdpFaultSchedule s(17, everything());
  s.kill(t0 + 100ms, t0 + 300ms);
  EXPECT_FALSE(s.dead_at(t0 + 99ms));
  EXPECT_TRUE(s.dead_at(t0 + 100ms));
  EXPECT_TRUE(s.dead_at(t0 + 299ms));
  EXPECT_FALSE(s.dead_at(t0 + 300ms));
  const auto r = run(s, 400);
  for (int i = 0; i < 400; ++i) {
    const bool dead = i >= 100 && i < 300;
    EXPECT_EQ(r[static_cast<std::size_t>(i)].fate == Fate::Dead, dead) << i;
  }
  EXPECT_EQ(s.counts(Direction::ToClient).dead, 200u);
  // Dead without an end, until revived.
  s.kill(t0 + 1s, std::nullopt);
  EXPECT_TRUE(s.dead_at(t0 + 1000s));
  s.revive();
  EXPECT_FALSE(s.dead_at(t0 + 1000s));
}

TEST(UdpFaultSchedule, ADeadPathStillTakesItsDrawsSoTheFatesAfterItMatch) {
  UdpFaultSchedule plain(23, everything()), interrupted(23, everything());
  interrupted.kill(t0 + 100ms, t0 + 200ms);
  const auto a = run(plain, 1000), b = run(interrupted, 1000);
  for (std::size_t i = 200; i < 1000; ++i) EXPECT_TRUE(same(a[i], b[i])) << i;
}

}  // namespace
}  // namespace fault_proxy
