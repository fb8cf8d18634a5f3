#include "rt/time.hpp"

#include "rt/channel.hpp"
#include "rt_test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace rt_test;
using Clock = std::chrono::steady_clock;

class TimeTest : public RuntimeTest {};

TEST_F(TimeTest, SleepLastsAtLeastItsDuration) {
  const auto start = Clock::now();
  run(rt::sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  run(rt::sleep(Clock::duration::zero()));
}

TEST_F(TimeTest, TimeoutReturnsTheResultWhenTheOperationWins) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(4), std::nullopt);
  EXPECT_EQ(run(rt::timeout(5s, rx.recv())), std::optional<std::optional<int>>(4));
  EXPECT_TRUE(run(rt::timeout(5s, rt::sleep(1ms))));
}

TEST_F(TimeTest, TimeoutCancelsTheOperationWhenTimeRunsOut) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto op = [](auto cancelled) -> rt::Task<int> {
    try {
      co_await rt::sleep(30s);
    } catch (const boost::system::system_error& e) {
      *cancelled = is_abort(e);
      throw;
    }
    co_return 1;
  };
  const auto start = Clock::now();
  EXPECT_EQ(run(rt::timeout(20ms, op(cancelled))), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(*cancelled) << "the operation has ended by the time timeout returns";
  EXPECT_FALSE(run(rt::timeout(20ms, rt::sleep(30s))));
}

// Asio's `&&` of two waits pending when the time runs out: both end with an abort, which asio
// rethrows as one multiple_exceptions. Losing the race is no error of the pair's.
TEST_F(TimeTest, TimeoutEndsAPairOfWaitsThatBothEndByItsCancellation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pair = []() -> rt::Task<void> { co_await (rt::sleep(30s) && rt::sleep(30s)); };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool completed = true;
    EXPECT_NO_THROW(completed = run(rt::timeout(2ms, pair())));
    EXPECT_FALSE(completed);
  }
  // A pair whose first wait fails for a reason of its own, and whose second is cancelled for it,
  // still passes the failure on: it ended before the time ran out.
  auto failing = []() -> rt::Task<void> {
    co_await ([]() -> rt::Task<void> {
      co_await rt::sleep(1ms);
      throw std::runtime_error("refused");
    }() && rt::sleep(30s));
  };
  // Looked at on the runtime, where the pair's own copies of the exceptions are released: the
  // C++ library's reference counts are invisible to ThreadSanitizer across threads.
  auto outcome = [&failing]() -> rt::Task<std::string> {
    try {
      (void)co_await rt::timeout(5s, failing());
      co_return "the failure was lost";
    } catch (const boost::asio::multiple_exceptions& group) {
      try {
        std::rethrow_exception(group.first_exception());
      } catch (const std::runtime_error&) {
        co_return "";
      } catch (...) {
      }
      co_return "another failure came first";
    }
  };
  EXPECT_EQ(run(outcome()), "");
}

TEST_F(TimeTest, TimeoutPassesOnTheOperationsError) {
  auto failing = []() -> rt::Task<int> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("refused");
  };
  EXPECT_THROW(run(rt::timeout(5s, failing())), std::runtime_error);
}

TEST_F(TimeTest, IntervalTicksAtOnceThenOncePerPeriod) {
  rt::Interval interval(ex(), 30ms);
  EXPECT_TRUE(interval.try_tick()) << "the first tick is due at once";
  EXPECT_FALSE(interval.try_tick());
  const auto start = Clock::now();
  run([](rt::Interval& i) -> rt::Task<void> {
    co_await i.tick();
    co_await i.tick();
  }(interval));
  EXPECT_GE(Clock::now() - start, 55ms);
  EXPECT_THROW(rt::Interval(ex(), Clock::duration::zero()), std::invalid_argument);
}

TEST_F(TimeTest, LateIntervalSkipsMissedTicksAndKeepsItsGrid) {
  constexpr auto kPeriod = 100ms;
  rt::Interval interval(ex(), kPeriod);
  const Clock::time_point origin = interval.deadline();
  ASSERT_TRUE(interval.try_tick());
  std::this_thread::sleep_for(kPeriod * 3 + kPeriod / 2);

  const auto before = Clock::now();
  EXPECT_TRUE(interval.try_tick());
  const auto after = Clock::now();
  EXPECT_FALSE(interval.try_tick()) << "no burst of catch-up ticks";

  const auto next = interval.deadline();
  EXPECT_EQ((next - origin) % kPeriod, Clock::duration::zero()) << "the next tick stays on the grid";
  EXPECT_GE(next - origin, 4 * kPeriod);
  EXPECT_GT(next, before) << "the next tick lies after now";
  EXPECT_LE(next - kPeriod, after) << "and is the first grid point after now";
}

TEST_F(TimeTest, IntervalReadyTakesNoTick) {
  rt::Interval interval(ex(), 20ms);
  run(interval.ready());
  EXPECT_TRUE(interval.try_tick());
  run(interval.ready());
  EXPECT_TRUE(interval.try_tick());
}

}  // namespace
