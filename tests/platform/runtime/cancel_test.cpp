// An aborted task that is waiting on any primitive of the runtime ends, and the primitive is left
// sound for everyone else.
#include "rt/channel.hpp"
#include "rt/mutex.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

#include "rt_test_support.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace rt_test;

// Everything a wait that never completes on its own needs.
struct Waits {
  explicit Waits(rt::Executor ex) : interval(ex, 30s) {
    interval.try_tick();  // the first tick is due at once; the next one is far away
    full.first.try_send(1);
    held.emplace(*lock.try_lock());
    forever = rt::spawn(ex, rt::sleep(30s));
  }
  ~Waits() { forever.abort(); }

  std::pair<rt::Sender<int>, rt::Receiver<int>> empty = rt::channel<int>(1);
  std::pair<rt::Sender<int>, rt::Receiver<int>> full = rt::channel<int>(1);
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> shutdown = rt::watch(false);
  rt::Mutex<int> lock;
  std::optional<rt::Mutex<int>::Guard> held;
  rt::Interval interval;
  rt::JoinHandle forever;
};

struct Case {
  std::string name;
  std::function<rt::Task<void>(Waits&)> wait;
  // Checks that the primitive still works once the cancelled waiter is gone.
  std::function<void(Waits&, RuntimeTest&)> after = nullptr;
};

template <class T>
rt::Task<void> discard(rt::Task<T> t) {
  co_await std::move(t);
}

class AbortedWait : public RuntimeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AbortedWait, EndsAndLeavesThePrimitiveSound) {
  const Case& c = GetParam();
  Waits w(ex());
  auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 returned, 2 aborted, 3 other error
  auto h = rt::spawn(ex(), [](rt::Task<void> wait, auto outcome) -> rt::Task<void> {
    try {
      co_await std::move(wait);
      *outcome = 1;
    } catch (const boost::system::system_error& e) {
      *outcome = is_abort(e) ? 2 : 3;
      throw;
    }
  }(c.wait(w), outcome));
  ASSERT_FALSE(ended_within(h, 50ms)) << "the wait should still be pending";
  h.abort();
  ASSERT_TRUE(ended_within(h)) << "an aborted wait must end";
  EXPECT_EQ(*outcome, 2);
  if (c.after) c.after(w, *this);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, AbortedWait,
    ::testing::Values(
        Case{"ChannelRecv", [](Waits& w) { return discard(w.empty.second.recv()); },
             [](Waits& w, RuntimeTest&) {
               EXPECT_EQ(w.empty.first.try_send(5), std::nullopt);
               EXPECT_EQ(w.empty.second.try_recv(), 5) << "a value sent after the abort is not lost";
             }},
        Case{"SendOnFullChannel", [](Waits& w) { return discard(w.full.first.send(2)); },
             [](Waits& w, RuntimeTest&) {
               EXPECT_EQ(w.full.second.try_recv(), 1);
               EXPECT_EQ(w.full.second.try_recv(), std::nullopt) << "the aborted send queued nothing";
               EXPECT_EQ(w.full.first.try_send(3), std::nullopt) << "and holds no place in the queue";
             }},
        Case{"ChannelReady", [](Waits& w) { return w.empty.second.ready(); }},
        Case{"WatchChanged", [](Waits& w) { return discard(w.shutdown.second.changed()); },
             [](Waits& w, RuntimeTest&) {
               w.shutdown.first.send(true);
               EXPECT_TRUE(w.shutdown.second.has_changed());
             }},
        Case{"WatchReady", [](Waits& w) { return w.shutdown.second.ready(); }},
        Case{"MutexLock", [](Waits& w) { return discard(w.lock.lock()); },
             [](Waits& w, RuntimeTest&) {
               w.held.reset();
               EXPECT_TRUE(w.lock.try_lock()) << "the aborted waiter must not end up holding the lock";
             }},
        Case{"Sleep", [](Waits&) { return rt::sleep(30s); }},
        Case{"IntervalTick", [](Waits& w) { return w.interval.tick(); }},
        Case{"IntervalReady", [](Waits& w) { return w.interval.ready(); }},
        Case{"AnyReady", [](Waits& w) { return rt::any_ready(w.shutdown.second.ready(), w.empty.second.ready()); },
             [](Waits& w, RuntimeTest&) {
               EXPECT_EQ(w.empty.first.try_send(5), std::nullopt);
               EXPECT_EQ(w.empty.second.try_recv(), 5);
             }},
        Case{"Timeout", [](Waits& w) { return discard(rt::timeout(30s, w.empty.second.recv())); }},
        Case{"Join", [](Waits& w) { return w.forever.join(); },
             [](Waits& w, RuntimeTest& t) {
               EXPECT_FALSE(w.forever.is_finished()) << "aborting a joiner leaves the joined task alone";
               w.forever.abort();
               EXPECT_TRUE(t.ended_within(w.forever));
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
