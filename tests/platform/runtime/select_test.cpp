#include "rt/select.hpp"

#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "rt_test_support.hpp"

#include <atomic>
#include <memory>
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

}  // namespace
