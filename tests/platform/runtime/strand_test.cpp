// The runtime's strands: tasks sharing one run one at a time and hand records over in order, a
// handler that throws or a strand that never runs dry leaves the others working, and work still
// queued when the runtime goes is dropped rather than kept alive.
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace rt_test;
namespace asio = boost::asio;

class StrandTest : public RuntimeTest {};

// What the tasks of one strand share without a lock: `inside` catches two of them at once (and
// ThreadSanitizer the plain `touched`).
struct Shared {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long touched = 0;

  void enter() {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++touched;
  }
  void leave() { inside.fetch_sub(1); }
};

rt::Task<void> produce(rt::Sender<int> tx, int n, Shared& shared) {
  for (int i = 0; i < n; ++i) {
    shared.enter();
    shared.leave();
    if (!co_await tx.send(i)) co_return;
  }
}

rt::Task<void> consume(rt::Receiver<int> rx, Shared& shared, std::vector<int>& got) {
  while (auto v = co_await rx.recv()) {
    shared.enter();
    got.push_back(*v);
    shared.leave();
  }
}

// Yields to the strand again and again, as a busy task does between its records.
rt::Task<void> churn(int turns, Shared& shared) {
  for (int i = 0; i < turns; ++i) {
    shared.enter();
    shared.leave();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST_F(StrandTest, TasksOnOneStrandRunOneAtATimeAndHandOverEveryRecordInOrder) {
  constexpr int kRecords = 20'000;
  const rt::Executor session = rt::make_strand(ex());
  Shared shared;
  std::vector<int> got;
  // A small channel, so that the producer parks on it and the consumer wakes it over and over.
  auto [tx, rx] = rt::channel<int>(4);
  auto consumer = rt::spawn(session, consume(std::move(rx), shared, got));
  auto producer = rt::spawn(session, produce(std::move(tx), kRecords, shared));
  auto busy = rt::spawn(session, churn(5'000, shared));
  ASSERT_TRUE(ended_within(producer, 30s));
  ASSERT_TRUE(ended_within(consumer, 30s));
  ASSERT_TRUE(ended_within(busy, 30s));
  EXPECT_EQ(shared.overlaps.load(), 0);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << "at " << i;
}

TEST_F(StrandTest, ATaskSpawnedFromATaskSharesItsStrand) {
  Shared shared;
  auto parent = [](Shared& shared) -> rt::Task<void> {
    // The child is spawned on the parent's own executor, as a client spawns its connection attempt.
    auto child = rt::spawn(co_await asio::this_coro::executor, churn(2'000, shared));
    for (int i = 0; i < 2'000; ++i) {
      shared.enter();
      shared.leave();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_await child.join();
  };
  run(parent(shared), 30s);
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.touched, 4'000);
}

TEST_F(StrandTest, AHandlerThatThrowsLeavesItsStrandWorking) {
  const rt::Executor strand = rt::make_strand(ex());
  std::promise<void> second;
  asio::post(strand, [] { throw std::runtime_error("a handler outside any task"); });
  asio::post(strand, [&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  // And the strand still takes tasks afterwards.
  std::vector<int> got;
  Shared shared;
  auto [tx, rx] = rt::channel<int>(2);
  auto consumer = rt::spawn(strand, consume(std::move(rx), shared, got));
  ASSERT_TRUE(run(tx.send(7)));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(ended_within(consumer));
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST_F(StrandTest, AStrandThatNeverRunsDryLetsTheOthersOnItsWorkerIn) {
  // One worker: a strand that kept it for as long as it had work would never let the other in.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto spinner = rt::spawn(rt::make_strand(serial.executor()), [](auto stop) -> rt::Task<void> {
    while (!*stop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }(stop));
  auto other = rt::spawn(rt::make_strand(serial.executor()), [](auto stop) -> rt::Task<void> {
    *stop = true;
    co_return;
  }(stop));
  EXPECT_TRUE(ended_within(other, 10s));
  EXPECT_TRUE(ended_within(spinner, 10s));
}

TEST(StrandShutdownTest, WorkStillQueuedOnAStrandIsDroppedWithItsIoContext) {
  // The queued handler holds the strand itself, as a parked task's frame does: only the io_context
  // going away can break that circle.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    const rt::Executor strand = rt::make_strand(io.get_executor());
    asio::post(strand, [held = std::move(held), strand] { (void)held; });
    // Never run.
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(StrandTest, AnIntervalThatLosesEveryRaceStillTicksOnTime) {
  // The interval's wait is left running while records win the race against it; the tick still
  // comes once the period has passed, not later.
  const auto started = rt::Clock::now();
  auto test = []() -> rt::Task<int> {
    rt::Interval interval(co_await asio::this_coro::executor, 50ms);
    (void)interval.try_tick();  // the first tick is due at once
    auto [tx, rx] = rt::channel<int>(1);
    auto feeder = rt::spawn(co_await asio::this_coro::executor, [](rt::Sender<int> tx) -> rt::Task<void> {
      for (int i = 0;; ++i) {
        if (!co_await tx.send(i)) co_return;
        co_await rt::sleep(1ms);
      }
    }(std::move(tx)));
    int records = 0;
    for (;;) {
      if (interval.try_tick()) break;
      if (rx.try_recv()) {
        ++records;
        continue;
      }
      co_await rt::any_ready(rx.ready(), interval.ready());
    }
    feeder.abort();
    co_await feeder.join();
    co_return records;
  };
  const int records = run(test());
  const auto took = rt::Clock::now() - started;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(records, 0) << "the records won races against the interval meanwhile";
}

}  // namespace
