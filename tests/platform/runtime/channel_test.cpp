#include "rt/channel.hpp"

#include "rt_test_support.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rt_test;

class ChannelTest : public RuntimeTest {};

// Counts copies so that a test can insist values are only ever moved.
struct Tracked {
  int value = 0;
  std::shared_ptr<std::atomic<int>> copies;
  Tracked(int v, std::shared_ptr<std::atomic<int>> c) : value(v), copies(std::move(c)) {}
  Tracked(const Tracked& o) : value(o.value), copies(o.copies) { ++*copies; }
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    copies = o.copies;
    ++*copies;
    return *this;
  }
  Tracked(Tracked&&) noexcept = default;
  Tracked& operator=(Tracked&&) noexcept = default;
};

TEST_F(ChannelTest, DeliversInOrderAndBlocksSendWhenFull) {
  auto [tx, rx] = rt::channel<int>(2);
  EXPECT_TRUE(run(tx.send(1)));
  EXPECT_TRUE(run(tx.send(2)));

  auto blocked = rt::spawn(ex(), [](rt::Sender<int> tx) -> rt::Task<void> { co_await tx.send(3); }(tx));
  EXPECT_FALSE(ended_within(blocked, 100ms)) << "a send on a full channel must wait for room";

  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(ended_within(blocked));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, TrySendGivesTheValueBackWhenFull) {
  auto [tx, rx] = rt::channel<std::string>(1);
  EXPECT_EQ(tx.try_send("a"), std::nullopt);
  EXPECT_EQ(tx.try_send("b"), "b");
  EXPECT_EQ(rx.try_recv(), "a");
}

TEST_F(ChannelTest, WaitingSendersAreServedInArrivalOrder) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(run(tx.send(0)));
  std::vector<rt::JoinHandle> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(rt::spawn(serial.executor(), [](rt::Sender<int> tx, int v) -> rt::Task<void> {
      co_await tx.send(v);
    }(tx, i)));
    settle();
  }
  std::vector<int> got{*rx.try_recv()};
  // The room just made went straight to the longest waiting sender: a newcomer cannot barge in.
  EXPECT_EQ(tx.try_send(99), 99);
  for (int i = 1; i <= 4; ++i) got.push_back(*run(rx.recv()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& s : senders) EXPECT_TRUE(ended_within(s));
}

TEST_F(ChannelTest, ReceiverGetsEverythingBufferedBeforeSeeingClosed) {
  auto [tx, rx] = rt::channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(run(tx.send(1)));
  ASSERT_TRUE(run(tx2.send(2)));
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "one sender is still alive";
  { auto drop = std::move(tx2); }
  EXPECT_FALSE(rx.is_closed()) << "values are still buffered";
  run(rx.ready());
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  run(rx.ready());  // closed counts as ready
}

TEST_F(ChannelTest, LastSenderLeavingWakesAWaitingReceiver) {
  auto [tx, rx] = rt::channel<int>(1);
  auto saw_end = std::make_shared<std::atomic<bool>>(false);
  auto h = rt::spawn(ex(), [](rt::Receiver<int>& rx, std::shared_ptr<std::atomic<bool>> saw) -> rt::Task<void> {
    *saw = !(co_await rx.recv()).has_value();
  }(rx, saw_end));
  EXPECT_FALSE(ended_within(h, 50ms));
  { auto drop = std::move(tx); }
  ASSERT_TRUE(ended_within(h));
  EXPECT_TRUE(*saw_end);
}

TEST_F(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(run(tx.send(1)));
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto pending = rt::spawn(ex(), [](rt::Sender<int> tx, std::shared_ptr<std::atomic<int>> r) -> rt::Task<void> {
    *r = co_await tx.send(2) ? 1 : 0;
  }(tx, result));
  EXPECT_FALSE(ended_within(pending, 50ms));
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  ASSERT_TRUE(ended_within(pending));
  EXPECT_EQ(*result, 0) << "a parked send fails when the receiver goes";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(run(tx.send(3)));
  EXPECT_EQ(tx.try_send(4), 4);
}

TEST_F(ChannelTest, CloseRefusesNewValuesButKeepsBufferedOnes) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(run(tx.send(1)));
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto pending = rt::spawn(ex(), [](rt::Sender<int> tx, std::shared_ptr<std::atomic<int>> r) -> rt::Task<void> {
    *r = co_await tx.send(2) ? 1 : 0;
  }(tx, result));
  EXPECT_FALSE(ended_within(pending, 50ms));
  rx.close();
  ASSERT_TRUE(ended_within(pending));
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(run(tx.send(3)));
  EXPECT_FALSE(rx.is_closed()) << "the buffered value is still there";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(ChannelTest, ReadyWaitsForAValueAndTakesNothing) {
  auto [tx, rx] = rt::channel<int>(1);
  auto h = rt::spawn(ex(), [](rt::Receiver<int>& rx) -> rt::Task<void> { co_await rx.ready(); }(rx));
  EXPECT_FALSE(ended_within(h, 50ms));
  EXPECT_EQ(tx.try_send(7), std::nullopt);
  ASSERT_TRUE(ended_within(h));
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST_F(ChannelTest, ValuesAreMovedNeverCopied) {
  auto copies = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = rt::channel<Tracked>(1);
  ASSERT_TRUE(run(tx.send(Tracked(1, copies))));
  // This one parks and is handed over by the receiver.
  auto h = rt::spawn(ex(), [](rt::Sender<Tracked> tx, std::shared_ptr<std::atomic<int>> c) -> rt::Task<void> {
    co_await tx.send(Tracked(2, c));
  }(tx, copies));
  run(rt::sleep(30ms));
  EXPECT_EQ(run(rx.recv())->value, 1);
  EXPECT_EQ(run(rx.recv())->value, 2);
  ASSERT_TRUE(ended_within(h));
  EXPECT_EQ(*copies, 0);

  auto [utx, urx] = rt::channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(run(utx.send(std::make_unique<int>(5))));
  EXPECT_EQ(**urx.try_recv(), 5);
}

TEST_F(ChannelTest, ZeroCapacityIsRefused) {
  EXPECT_THROW(rt::channel<int>(0), std::invalid_argument);
}

TEST_F(ChannelTest, ManyProducersAgainstOneSlowConsumerLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 1500;
  auto [tx, rx] = rt::channel<std::pair<int, int>>(4);
  std::vector<rt::JoinHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt::spawn(ex(), [](rt::Sender<std::pair<int, int>> tx, int p) -> rt::Task<void> {
      for (int i = 0; i < kEach; ++i)
        if (!co_await tx.send({p, i})) throw std::runtime_error("receiver gone");
    }(tx, p)));
  }
  { auto drop = std::move(tx); }

  auto consume = [](rt::Receiver<std::pair<int, int>> rx) -> rt::Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      auto [p, i] = *v;
      if (i != next[p]) throw std::runtime_error("out of order");
      ++next[p];
      // Slow consumer: the producers spend most of their time parked on a full channel.
      if (++total % 500 == 0) co_await rt::sleep(1ms);
    }
    co_return next;
  };
  std::vector<int> counts = run(consume(std::move(rx)), 50s);
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
  for (auto& p : producers) EXPECT_TRUE(ended_within(p));
}

}  // namespace
