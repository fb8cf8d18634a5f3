/*
 * Checks spawned tasks through their JoinHandles on the test runtime. `join` returns when a task
 * ends and at once afterwards, and a task that throws or whose handle is dropped still ends or
 * keeps running without anything reaching the test. `abort` stops a task at its next await,
 * whether it was busy, not yet at an await, or already done. `block_on` hands back a task's value
 * or rethrows its exception. `Runtime::shutdown` aborts tasks still parked on a channel or a
 * sleep. Tasks report through `shared_ptr` atomics passed in by value, so each coroutine frame
 * holds its own reference.
 */
#include "rt/task.hpp"

#include "rt/channel.hpp"
#include "rt_test_support.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace rt_test;

class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, JoinWaitsForTheEndAndWorksAfterIt) {
  auto [tx, rx] = rt::channel<int>(1);
  // The channel stays empty until the send below, so the task must still be parked on `recv` after
  // 50 ms.
  auto h = rt::spawn(ex(), [](rt::Receiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx)));
  EXPECT_FALSE(ended_within(h, 50ms));
  EXPECT_FALSE(h.is_finished());
  ASSERT_TRUE(run(tx.send(1)));
  ASSERT_TRUE(ended_within(h));
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(ended_within(h)) << "joining an ended task returns at once";
}

TEST_F(TaskTest, AnExceptionEndsTheTaskQuietly) {
  auto h = rt::spawn(ex(), []() -> rt::Task<void> {
    co_await rt::sleep(1ms);
    // The test only expects the handle to read finished; the exception is not expected to reach
    // the caller.
    throw std::runtime_error("boom");
  }());
  ASSERT_TRUE(ended_within(h));
  EXPECT_TRUE(h.is_finished());
}

// The handle is destroyed at the end of the inner block while the task sleeps. Receiving 42 shows
// the task kept running without it.
TEST_F(TaskTest, DroppedHandleDetaches) {
  auto [tx, rx] = rt::channel<int>(1);
  {
    auto h = rt::spawn(ex(), [](rt::Sender<int> tx) -> rt::Task<void> {
      co_await rt::sleep(20ms);
      co_await tx.send(42);
    }(std::move(tx)));
  }
  EXPECT_EQ(run(rx.recv()), 42);
}

TEST_F(TaskTest, AbortReachesATaskThatIsBusyOnAnotherThread) {
  // The task is running, not waiting, when abort() arrives: the request must stick until its
  // next await rather than fall on the floor.
  auto spinning = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto h = rt::spawn(ex(), [](auto spinning, auto release, auto aborted) -> rt::Task<void> {
    *spinning = true;
    while (!*release) std::this_thread::yield();
    try {
      co_await rt::sleep(30s);
    } catch (const boost::system::system_error& e) {
      *aborted = is_abort(e);
      // Rethrowing lets the task end by the abort rather than return normally.
      throw;
    }
  }(spinning, release, aborted));
  while (!*spinning) std::this_thread::yield();
  // `spinning` being true means the task has started and is inside its busy loop.
  h.abort();
  std::this_thread::sleep_for(20ms);  // let the abort land while the task is still busy
  *release = true;
  ASSERT_TRUE(ended_within(h));
  EXPECT_TRUE(*aborted);
}

TEST_F(TaskTest, AbortBeforeTheFirstAwaitStopsThere) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto h = rt::spawn(ex(), [](auto reached) -> rt::Task<void> {
    *reached = 1;
    co_await rt::sleep(30s);
    *reached = 2;
  }(reached));
  h.abort();
  ASSERT_TRUE(ended_within(h));
  // `reached` may be 0 or 1 depending on whether the task ran before the abort; only reaching the
  // line after the sleep is ruled out.
  EXPECT_NE(*reached, 2);
}

TEST_F(TaskTest, AbortAfterTheEndDoesNothing) {
  auto h = rt::spawn(ex(), []() -> rt::Task<void> { co_return; }());
  ASSERT_TRUE(ended_within(h));
  h.abort();
  h.abort();
  EXPECT_TRUE(ended_within(h));
  // A default-constructed handle has no task: `abort` does nothing and it counts as finished.
  rt::JoinHandle none;
  none.abort();
  EXPECT_TRUE(none.is_finished());
  EXPECT_TRUE(ended_within(none));
}

TEST(BlockOn, ReturnsTheResultAndRethrows) {
  rt::Runtime runtime(2);
  EXPECT_EQ(rt::block_on(runtime.executor(), []() -> rt::Task<int> {
              co_await rt::sleep(1ms);
              co_return 7;
            }()),
            7);
  EXPECT_THROW(rt::block_on(runtime.executor(), []() -> rt::Task<void> {
                 co_await rt::sleep(1ms);
                 throw std::runtime_error("failed");
               }()),
               std::runtime_error);
}

TEST(RuntimeShutdown, AbortsTasksStillWaiting) {
  auto aborted = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = rt::channel<int>(1);
  // A thread count of 0 still yields at least one worker, as asserted next.
  rt::Runtime runtime(0);
  EXPECT_GE(runtime.threads(), 1u);
  for (int i = 0; i < 3; ++i) {
    // Task 0 parks on `recv` through a pointer to `rx`, which lives until after shutdown; tasks 1
    // and 2 sleep. The handles are discarded, so only shutdown can end these tasks.
    rt::spawn(runtime.executor(), [](rt::Receiver<int>* rx, auto aborted, int i) -> rt::Task<void> {
      try {
        if (i == 0) co_await rx->recv();
        else co_await rt::sleep(30s);
      } catch (const boost::system::system_error& e) {
        if (is_abort(e)) ++*aborted;
        throw;
      }
    }(&rx, aborted, i));
  }
  // Gives all three tasks time to reach their awaits before shutdown.
  std::this_thread::sleep_for(30ms);
  const auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  // The grace period is 2 s; a shutdown that waited it out would take at least that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waiting tasks end without the grace period";
  EXPECT_EQ(*aborted, 3);
  runtime.shutdown();  // twice is fine
}

}  // namespace
