#include "rt/mutex.hpp"

#include "rt/channel.hpp"
#include "rt_test_support.hpp"

#include <vector>

namespace {

using namespace rt_test;

class MutexTest : public RuntimeTest {};

TEST_F(MutexTest, ExcludesAcrossWorkerThreads) {
  // The guarded counter is touched without atomics: ThreadSanitizer would flag any overlap.
  struct Shared {
    long counter = 0;
    bool inside = false;
  };
  rt::Mutex<Shared> m;
  std::vector<rt::JoinHandle> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt::spawn(ex(), [](rt::Mutex<Shared>& m) -> rt::Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        if (g->inside) throw std::logic_error("two holders");
        g->inside = true;
        if (i % 50 == 0) co_await rt::sleep(std::chrono::microseconds(100));  // held across an await
        ++g->counter;
        g->inside = false;
      }
    }(m)));
  }
  for (auto& t : tasks) ASSERT_TRUE(ended_within(t, 30s));
  EXPECT_EQ(run(m.lock())->counter, 8 * 500);
}

TEST_F(MutexTest, WaitersGetTheLockInArrivalOrder) {
  rt::Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock()) << "a held lock is not free";
  std::vector<rt::JoinHandle> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(rt::spawn(serial.executor(), [](rt::Mutex<std::vector<int>>& m, int i) -> rt::Task<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    }(m, i)));
    settle();
  }
  held.reset();
  for (auto& w : waiters) ASSERT_TRUE(ended_within(w));
  EXPECT_EQ(*run(m.lock()), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(MutexTest, UnlockDoesNotLetANewcomerBargeIn) {
  rt::Mutex<int> m;
  auto held = m.try_lock();
  auto waiter = rt::spawn(serial.executor(), [](rt::Mutex<int>& m) -> rt::Task<void> {
    auto g = co_await m.lock();
    *g = 1;
    co_await rt::sleep(50ms);
  }(m));
  settle();
  held.reset();
  EXPECT_FALSE(m.try_lock()) << "the lock passed straight to the parked waiter";
  ASSERT_TRUE(ended_within(waiter));
  EXPECT_EQ(*run(m.lock()), 1);
}

}  // namespace
