/*
 * Tests the rolling statistics in quillon's metrics: `push_window` with its running sum, the
 * `Window` ring buffer, and `MetricsTracker::update`. From bid and ask level totals, `update`
 * produces a pressure value, a z-score over recent pressures, cumulative imbalance over 5, 20 and
 * 100 refreshes, and uptick and downtick counts over recent best-bid moves. Each case builds a
 * fresh tracker, because the windows carry state from one call to the next and the expected values
 * depend on the order of calls. The global `operator new` is replaced so that the last test can
 * count heap allocations made inside `update`.
 */
#include "quillon/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

// Counts allocations made while a test has switched counting on.
namespace {
// Set only around the code under measurement, so that gtest's own allocations outside that span
// are not counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still gets a distinct non-null block, as `operator new` requires; failure
  // throws rather than returning null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes go to `free`, matching the `malloc` in the replaced `operator new`.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillon {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Levels whose totals are the given values; only the totals matter to the statistics.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> totals) {
  std::vector<AggregatedLevel> out;
  // Each level carries one venue entry with the same total, so a level's venue breakdown agrees
  // with its total.
  for (std::int64_t total : totals) out.push_back(AggregatedLevel{10.0, total, {{"ARCA", total}}});
  return out;
}

// Reads by logical index, so index 0 is the oldest value whatever slot it occupies in the ring.
std::vector<double> contents(const metrics::Window<double>& window) {
  std::vector<double> out;
  for (std::size_t i = 0; i < window.size(); ++i) out.push_back(window[i]);
  return out;
}

TEST(PushWindow, AppendsThenDropsTheOldestBeyondTheLength) {
  const struct {
    const char* name;
    std::size_t max_len;
    std::vector<double> values;
    std::vector<double> want_window;
    double want_sum;
  } cases[] = {
      {"below the length", 3, {1, 2}, {1, 2}, 3},
      {"at the length", 3, {1, 2, 3}, {1, 2, 3}, 6},
      {"past the length", 3, {1, 2, 3, 4, 5}, {3, 4, 5}, 12},
      {"length 1", 1, {7, -2, 9}, {9}, 9},
      {"length 0 keeps nothing", 0, {4, 5}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Window<double> window;
    double sum = 0.0;
    // With `max_len` 3 and values 1..5, the window evicts 1 and then 2, and the sum goes 1, 3, 6,
    // 6+4-1=9, 9+5-2=12.
    for (double v : c.values) metrics::push_window(window, sum, c.max_len, v);
    EXPECT_EQ(contents(window), c.want_window);
    EXPECT_DOUBLE_EQ(sum, c.want_sum);
  }
}

TEST(PushWindow, KeepsTheRunningSumInsteadOfRecomputingIt) {
  // A sum that disagrees with the window shows that only entering and leaving values touch it.
  metrics::Window<double> window;
  double sum = 100.0;
  metrics::push_window(window, sum, 2, 1.0);
  metrics::push_window(window, sum, 2, 2.0);
  metrics::push_window(window, sum, 2, 3.0);
  EXPECT_EQ(contents(window), (std::vector<double>{2.0, 3.0}));
  // 100 + 1 + 2 + 3 - 1 = 105: the sum only gains entering values and loses the evicted 1, and is
  // never rebuilt from the window.
  EXPECT_DOUBLE_EQ(sum, 105.0);
}

TEST(Window, WrapsGrowsAndCopiesInOrder) {
  metrics::Window<double> window;
  window.reserve(3);
  for (double v : {1.0, 2.0, 3.0}) window.push_back(v);
  // After the pop, the next push lands in the freed first slot, so the ring wraps without growing.
  EXPECT_EQ(window.pop_front(), 1.0);
  window.push_back(4.0);  // wraps around the ring
  EXPECT_EQ(window.capacity(), 3u);
  window.push_back(5.0);  // beyond the reserve: grows and keeps the order
  EXPECT_EQ(contents(window), (std::vector<double>{2.0, 3.0, 4.0, 5.0}));

  // The copy must own separate storage: popping from it leaves the source's four values intact.
  metrics::Window<double> copy = window;
  copy.pop_front();
  EXPECT_EQ(contents(window), (std::vector<double>{2.0, 3.0, 4.0, 5.0}));
  EXPECT_EQ(contents(copy), (std::vector<double>{3.0, 4.0, 5.0}));

  metrics::Window<double> moved = std::move(copy);
  EXPECT_EQ(contents(moved), (std::vector<double>{3.0, 4.0, 5.0}));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from window is empty and usable
  copy.push_back(9.0);
  EXPECT_EQ(contents(copy), (std::vector<double>{9.0}));
}

// Worked case: bids 300 and asks 100 give pressure 300/100 = 3 and imbalance (300-100)/400 = 0.5.
// These cases expect a pressure of 1.0 when the ask total is not positive and the bid total is
// positive or zero. They expect no imbalance to be recorded when the combined total is not
// positive, including when the int64 sum wraps negative. For example, kMax + 1 wraps below zero,
// and kMax + 2 wraps to kMin + 1 before being divided by 10.
TEST(MetricsUpdate, PressureAndImbalanceFromTheLevelTotals) {
  const struct {
    const char* name;
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    double want_pressure;
    std::optional<double> want_imbalance;  // absent: nothing recorded
  } cases[] = {
      {"bids three times the asks", levels({100, 200}), levels({60, 40}), 3.0, 0.5},
      {"no bid size", levels({}), levels({100}), 0.0, -1.0},
      {"bid levels of size 0", levels({0, 0}), levels({100}), 0.0, -1.0},
      {"no ask size", levels({100}), levels({}), 1.0, 1.0},
      {"both sides empty", levels({}), levels({}), 1.0, std::nullopt},
      {"negative ask total", levels({200}), levels({-100}), 1.0, 3.0},
      {"negative totals", levels({-50}), levels({-10}), 1.0, std::nullopt},
      {"combined total wraps below zero", levels({kMax}), levels({1}), static_cast<double>(kMax), std::nullopt},
      {"side total wraps", levels({kMax, 2}), levels({10}), static_cast<double>(kMin + 1) / 10.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsTracker tracker;
    const MetricsSnapshot snap = tracker.update(c.bids, c.asks, std::nullopt);
    EXPECT_DOUBLE_EQ(snap.pressure, c.want_pressure);
    ASSERT_EQ(tracker.pressure_window.size(), 1u);  // the pressure enters the window in every case
    EXPECT_DOUBLE_EQ(tracker.pressure_window[0], c.want_pressure);
    if (c.want_imbalance) {
      EXPECT_DOUBLE_EQ(snap.cum5, *c.want_imbalance);
      EXPECT_DOUBLE_EQ(snap.cum20, *c.want_imbalance);
      EXPECT_DOUBLE_EQ(snap.cum100, *c.want_imbalance);
      EXPECT_EQ(tracker.imbalance_window_100.size(), 1u);
    } else {
      EXPECT_EQ(snap.cum5, 0.0);
      EXPECT_TRUE(tracker.imbalance_window_5.empty());
      EXPECT_TRUE(tracker.imbalance_window_100.empty());
    }
  }
}

TEST(MetricsUpdate, EmptyBookLeavesTheCumulativeValuesAsTheyWere) {
  MetricsTracker tracker;
  tracker.update(levels({300}), levels({100}), std::nullopt);
  const MetricsSnapshot snap = tracker.update(levels({}), levels({}), std::nullopt);
  // The empty book adds pressure 1.0 to the window but no imbalance, so the cumulative values stay
  // at the 0.5 from the first refresh.
  EXPECT_EQ(snap.pressure, 1.0);
  EXPECT_DOUBLE_EQ(snap.cum5, 0.5);
  EXPECT_DOUBLE_EQ(snap.cum100, 0.5);
  EXPECT_EQ(tracker.pressure_window.size(), 2u);
}

// Worked case for 1..5: the mean is 3 and the population variance is (4+1+0+1+4)/5 = 2, so the
// z-score of the latest value 5 is 2/sqrt(2). Equal pressures have zero deviation and are expected
// to give 0 rather than a division by zero.
TEST(MetricsUpdate, ZScoreNeedsFivePressuresAndUsesTheLastTwenty) {
  const struct {
    const char* name;
    std::vector<std::int64_t> bid_totals;  // against an ask total of 1, so each is the pressure
    std::optional<double> want_z;
  } cases[] = {
      {"four pressures", {1, 2, 3, 4}, std::nullopt},
      {"five pressures", {1, 2, 3, 4, 5}, 2.0 / std::sqrt(2.0)},
      {"five equal pressures", {7, 7, 7, 7, 7}, 0.0},
      {"below the deviation threshold", {7, 7, 7, 7, 7, 7}, 0.0},
      // 6..25 remain: mean 15.5, population variance (20^2 - 1) / 12.
      {"twenty-five pressures", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       9.5 / std::sqrt(399.0 / 12.0)},
      {"current below the mean", {5, 4, 3, 2, 1}, -2.0 / std::sqrt(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsTracker tracker;
    MetricsSnapshot snap;
    for (std::int64_t b : c.bid_totals) snap = tracker.update(levels({b}), levels({1}), std::nullopt);
    ASSERT_EQ(snap.pressure_z.has_value(), c.want_z.has_value());
    if (c.want_z) {
      EXPECT_NEAR(*snap.pressure_z, *c.want_z, 1e-12);
    }
    EXPECT_LE(tracker.pressure_window.size(), 20u);
  }
}

// Each refresh has bids and no asks, so each imbalance is +1, and each cumulative value counts the
// refreshes its window holds, capped at 5, 20 and 100.
TEST(MetricsUpdate, CumulativeImbalanceOverFiveTwentyAndHundredRefreshes) {
  const struct {
    int refreshes;
    double cum5, cum20, cum100;
  } cases[] = {{1, 1, 1, 1}, {5, 5, 5, 5}, {6, 5, 6, 6}, {21, 5, 20, 21}, {150, 5, 20, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refreshes);
    MetricsTracker tracker;
    MetricsSnapshot snap;
    for (int i = 0; i < c.refreshes; ++i) snap = tracker.update(levels({10}), levels({}), std::nullopt);
    EXPECT_DOUBLE_EQ(snap.cum5, c.cum5);
    EXPECT_DOUBLE_EQ(snap.cum20, c.cum20);
    EXPECT_DOUBLE_EQ(snap.cum100, c.cum100);
    EXPECT_EQ(tracker.imbalance_window_100.size(), static_cast<std::size_t>(c.cum100));
  }

  // Values leave the windows with their own value: the newest five of 1,1,1,1,1,-1,-1 sum to 1.
  MetricsTracker tracker;
  MetricsSnapshot snap;
  for (int i = 0; i < 5; ++i) tracker.update(levels({10}), levels({}), std::nullopt);
  for (int i = 0; i < 2; ++i) snap = tracker.update(levels({}), levels({10}), std::nullopt);
  EXPECT_DOUBLE_EQ(snap.cum5, 1.0);
  // The 20-refresh window still holds all seven values: 5 - 2 = 3.
  EXPECT_DOUBLE_EQ(snap.cum20, 3.0);
}

// The steps expect a move of 0.000011 to count and one of 0.000009 to be ignored. The reference
// still moves to every new best bid, even when the move is too small, so 10.000009 becomes the
// base for the next step.
TEST(MetricsUpdate, BestBidMovesBeyondTheThresholdAreCounted) {
  const struct {
    std::optional<double> best_bid;
    std::uint32_t upticks, downticks;
  } steps[] = {
      {std::nullopt, 0, 0},  // nothing to compare yet
      {10.00, 0, 0},         // the first best bid only sets the reference
      {10.000005, 0, 0},     // within the threshold
      {10.01, 1, 0},
      {std::nullopt, 1, 0},  // no bid rows: no move, the reference stays 10.01
      {10.00, 1, 1},         // compared with 10.01
      {10.000009, 1, 1},     // 0.000009 up: too small
      {10.000020, 2, 1},     // 0.000011 up from 10.000009
      {10.000009, 2, 2},     // 0.000011 down
      {10.000009, 2, 2},     // unchanged
  };
  MetricsTracker tracker;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    const MetricsSnapshot snap = tracker.update(levels({1}), levels({1}), s.best_bid);
    EXPECT_EQ(snap.upticks, s.upticks);
    EXPECT_EQ(snap.downticks, s.downticks);
  }
  EXPECT_EQ(tracker.last_best_bid, 10.000009);
}

// Only the last 20 of the 25 moves remain: the newest 5 of the 10 down-moves and all 15 up-moves.
TEST(MetricsUpdate, KeepsTheLastTwentyMoves) {
  MetricsTracker tracker;
  MetricsSnapshot snap;
  double bid = 10.0;
  tracker.update(levels({}), levels({}), bid);
  for (int i = 0; i < 25; ++i) {
    bid += i < 10 ? -0.01 : 0.01;  // 10 down-moves, then 15 up-moves
    snap = tracker.update(levels({}), levels({}), bid);
  }
  EXPECT_EQ(snap.upticks + snap.downticks, 20u);
  EXPECT_EQ(snap.upticks, 15u);
  EXPECT_EQ(snap.downticks, 5u);
}

// Construction and the input vectors are set up before counting starts, so only allocations inside
// `update` are counted. The 500 refreshes, with every seventh carrying no best bid, are enough to
// fill both the 100-entry imbalance window and the 20-entry tick window.
TEST(MetricsUpdate, AllocatesNothingOnceCreated) {
  const auto bids = levels({300, 200, 100});
  const auto asks = levels({150, 250});
  MetricsTracker tracker;
  g_allocations = 0;
  g_counting = true;
  double bid = 10.0;
  for (int i = 0; i < 500; ++i) {
    bid += (i % 3 == 0) ? -0.01 : 0.01;
    const MetricsSnapshot snap = tracker.update(bids, asks, i % 7 == 0 ? std::nullopt : std::optional<double>(bid));
    (void)snap;
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(tracker.imbalance_window_100.size(), 100u);
  EXPECT_EQ(tracker.tick_window.size(), 20u);
}

}  // namespace
}  // namespace quillon
