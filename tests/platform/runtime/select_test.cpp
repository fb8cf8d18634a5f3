#include "rt/select.hpp"

#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "rt_test_support.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace rt_test;

class SelectTest : public RuntimeTest {};

// Wraps a wait and records that it has ended, however it ended.
rt::Task<void> noting_end(rt::Task<void> wait, std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { *ended = true; }
  } mark{ended};
  co_await std::move(wait);
}

TEST_F(SelectTest, FirstReadyWinsAndTheOthersHaveEndedOnReturn) {
  auto [tx, rx] = rt::channel<int>(1);
  auto [wtx, wrx] = rt::watch(false);
  auto loser_ended = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto h = rt::spawn(ex(), [](rt::Receiver<int>& rx, rt::WatchReceiver<bool> wrx, auto loser_ended,
                              auto done) -> rt::Task<void> {
    co_await rt::any_ready(noting_end(wrx.ready(), loser_ended), rx.ready());
    *done = loser_ended->load();
  }(rx, wrx, loser_ended, done));
  EXPECT_FALSE(ended_within(h, 50ms));
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  ASSERT_TRUE(ended_within(h));
  EXPECT_TRUE(*done) << "the losing wait was cancelled and drained before any_ready returned";
  EXPECT_EQ(rx.try_recv(), 1) << "readiness takes nothing";
}

TEST_F(SelectTest, AlreadyReadyWaitReturnsAtOnce) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  run(rt::any_ready(rt::sleep(30s), rx.ready()), 5s);
}

TEST_F(SelectTest, AnErrorFromTheWinnerIsPassedOn) {
  auto failing = []() -> rt::Task<void> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("wait failed");
  };
  EXPECT_THROW(run(rt::any_ready(rt::sleep(30s), failing())), std::runtime_error);
}

// The loop shape the pumps use: sources examined in a fixed order, first ready wins, and the task
// only waits when none is ready.
TEST_F(SelectTest, BiasedLoopPrefersEarlierSources) {
  auto [tx, rx] = rt::channel<int>(8);
  auto [stop_tx, stop_rx] = rt::watch(false);
  auto pump = [](rt::Receiver<int> rx, rt::WatchReceiver<bool> stop, rt::Executor ex) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> log;
    rt::Interval interval(ex, 10s);
    for (;;) {
      if (stop.has_changed()) {
        log.push_back("stop");
        co_return log;
      } else if (auto v = rx.try_recv()) {
        log.push_back(std::to_string(*v));
      } else if (rx.is_closed()) {
        log.push_back("closed");
        co_return log;
      } else if (interval.try_tick()) {
        log.push_back("tick");
      } else {
        co_await rt::any_ready(stop.ready(), rx.ready(), interval.ready());
      }
    }
  };

  // Values and the tick are all ready: values first, in order, then the tick; then it waits
  // until something new arrives.
  for (int i : {1, 2, 3}) ASSERT_EQ(tx.try_send(i), std::nullopt);
  auto out = std::make_shared<std::vector<std::string>>();
  auto h = rt::spawn(ex(), [](auto pump, rt::Receiver<int> rx, rt::WatchReceiver<bool> stop, rt::Executor ex,
                              std::shared_ptr<std::vector<std::string>> out) -> rt::Task<void> {
    *out = co_await pump(std::move(rx), std::move(stop), ex);
  }(pump, std::move(rx), stop_rx, ex(), out));
  EXPECT_FALSE(ended_within(h, 50ms));
  ASSERT_EQ(tx.try_send(4), std::nullopt);
  EXPECT_FALSE(ended_within(h, 50ms));
  stop_tx.send(true);
  ASSERT_TRUE(ended_within(h));
  EXPECT_EQ(*out, (std::vector<std::string>{"1", "2", "3", "tick", "4", "stop"}));

  // A stop that is ready together with values wins over them.
  auto [tx2, rx2] = rt::channel<int>(8);
  ASSERT_EQ(tx2.try_send(9), std::nullopt);
  stop_tx.send(true);
  EXPECT_EQ(run(pump(std::move(rx2), stop_rx, ex())), (std::vector<std::string>{"stop"}));

  // A closed channel is seen only after what it buffered, and ahead of the later sources.
  auto [tx3, rx3] = rt::channel<int>(8);
  auto [idle_tx, idle_rx] = rt::watch(false);
  ASSERT_EQ(tx3.try_send(5), std::nullopt);
  { auto drop = std::move(tx3); }
  EXPECT_EQ(run(pump(std::move(rx3), idle_rx, ex())), (std::vector<std::string>{"5", "closed"}));
}

// Branches of a select, each reporting what it got. The results are named values on purpose:
// GCC 12 miscompiles a coroutine that has no local variable at all and awaits inside a condition.
rt::Task<void> count_change(rt::WatchReceiver<int>& w, std::shared_ptr<std::atomic<int>> seen) {
  const bool sender_alive = co_await w.changed();
  if (sender_alive) ++*seen;
}

rt::Task<void> take_value(rt::Receiver<int>& rx, std::shared_ptr<std::atomic<int>> got) {
  const std::optional<int> v = co_await rx.recv();
  if (v) *got = *v;
}

rt::Task<void> put_value(rt::Sender<int>& tx, int v) { (void)co_await tx.send(v); }

rt::Task<void> change_or(rt::WatchReceiver<int> w, rt::Task<void> other, std::shared_ptr<std::atomic<int>> seen) {
  co_await rt::any_ready(count_change(w, seen), std::move(other));
}

// After a select has returned and its task has ended, the primitives its losing branches waited
// on go on being used: a waiter left behind there would resume a finished task, or take a value
// meant for someone else.
TEST_F(SelectTest, AWatchChangeThatLostLeavesNoWaiterBehind) {
  enum class Winner { value_sent_later, value_there_at_start, channel_closed, timer, value_with_a_change };
  for (const Winner winner : {Winner::value_sent_later, Winner::value_there_at_start, Winner::channel_closed,
                              Winner::timer, Winner::value_with_a_change}) {
    SCOPED_TRACE(static_cast<int>(winner));
    for (int round = 0; round < 20; ++round) {
      auto [wtx, wrx] = rt::watch(0);
      auto [tx, rx] = rt::channel<int>(1);
      auto seen = std::make_shared<std::atomic<int>>(0);
      if (winner == Winner::value_there_at_start) {
        ASSERT_EQ(tx.try_send(1), std::nullopt);
      }
      rt::Task<void> other = winner == Winner::timer ? rt::sleep(1ms) : rx.ready();
      // Every other round the task is surely parked before the trigger; the rest race it.
      const bool parked_first = round % 2 == 0;
      auto h = rt::spawn(parked_first ? serial.executor() : ex(), change_or(wrx, std::move(other), seen));
      if (parked_first) settle();
      if (winner == Winner::value_sent_later || winner == Winner::value_with_a_change) {
        ASSERT_EQ(tx.try_send(1), std::nullopt);
      }
      if (winner == Winner::channel_closed) {
        auto drop = std::move(tx);
      }
      // Lands while the value wins, or just after: either branch may take the race.
      if (winner == Winner::value_with_a_change) wtx.send(1);
      ASSERT_TRUE(ended_within(h));
      EXPECT_LE(seen->load(), winner == Winner::value_with_a_change ? 1 : 0);

      // Changes now meet only the waiters that are really there.
      const int before = seen->load();
      for (int v = 2; v <= 4; ++v) wtx.send(v);
      auto later = wtx.subscribe();
      auto waiter = rt::spawn(ex(), change_or(later, rt::sleep(30s), seen));
      wtx.send(5);
      ASSERT_TRUE(ended_within(waiter));
      EXPECT_EQ(seen->load(), before + 1);
    }
  }
}

TEST_F(SelectTest, AWatchChangeThatWinsLeavesTheOtherBranchesNothingToTake) {
  enum class Loser { receive, readiness, blocked_send, timer };
  for (const Loser loser : {Loser::receive, Loser::readiness, Loser::blocked_send, Loser::timer}) {
    SCOPED_TRACE(static_cast<int>(loser));
    // The timer is waited out once: long enough that the change surely comes first.
    const int rounds = loser == Loser::timer ? 1 : 20;
    for (int round = 0; round < rounds; ++round) {
      auto [wtx, wrx] = rt::watch(0);
      auto [tx, rx] = rt::channel<int>(1);
      auto seen = std::make_shared<std::atomic<int>>(0);
      auto got = std::make_shared<std::atomic<int>>(-1);
      if (loser == Loser::blocked_send) {
        ASSERT_EQ(tx.try_send(1), std::nullopt);
      }
      rt::Task<void> other = loser == Loser::receive        ? take_value(rx, got)
                             : loser == Loser::readiness    ? rx.ready()
                             : loser == Loser::blocked_send ? put_value(tx, 2)
                                                            : rt::sleep(300ms);
      const bool parked_first = round % 2 == 0;
      auto h = rt::spawn(parked_first ? serial.executor() : ex(), change_or(wrx, std::move(other), seen));
      if (parked_first) settle();
      wtx.send(1);
      ASSERT_TRUE(ended_within(h));
      EXPECT_EQ(seen->load(), 1);

      switch (loser) {
        case Loser::receive:
        case Loser::readiness:
          ASSERT_EQ(tx.try_send(7), std::nullopt);
          EXPECT_EQ(rx.try_recv(), 7) << "the value stays for whoever receives next";
          EXPECT_EQ(got->load(), -1);
          break;
        case Loser::blocked_send:
          EXPECT_EQ(rx.try_recv(), 1);
          EXPECT_EQ(rx.try_recv(), std::nullopt) << "the send that lost queued nothing";
          ASSERT_EQ(tx.try_send(3), std::nullopt);
          EXPECT_EQ(rx.try_recv(), 3);
          break;
        case Loser::timer:
          // Past the timer's deadline, on a runtime that keeps running.
          run(rt::sleep(400ms));
          break;
      }
    }
  }
}

}  // namespace
