/*
 * Exercises `rt::watch`, a channel holding one current value whose receivers each track whether
 * they have seen the latest send. `has_changed` and `mark_seen` read and clear that per-receiver
 * flag. `changed()` waits for an unseen send and marks it seen, returning false once the sender is
 * gone. `ready()` waits without marking anything. `borrow` reads the current value.
 */
#include "rt/watch.hpp"

#include "rt_test_support.hpp"

#include <atomic>
#include <memory>

namespace {

using namespace rt_test;

class WatchTest : public RuntimeTest {};

TEST_F(WatchTest, ChangeIsSeenOncePerReceiver) {
  auto [tx, rx] = rt::watch(false);
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  EXPECT_FALSE(rx.borrow());

  auto other = rx;  // a clone keeps its own notion of what it has seen
  tx.send(true);
  EXPECT_TRUE(rx.has_changed());
  // `changed` returns at once for the pending send and clears this receiver's flag, as the next
  // line shows.
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx.borrow());

  EXPECT_TRUE(other.has_changed());
  other.mark_seen();
  EXPECT_FALSE(other.has_changed());

  tx.send(true);  // an equal value is still a change
  EXPECT_TRUE(rx.has_changed());

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new subscriber has seen the current value";
  EXPECT_TRUE(late.borrow());
}

TEST_F(WatchTest, ChangedWaitsForTheNextSend) {
  auto [tx, rx] = rt::watch(0);
  auto seen = std::make_shared<std::atomic<int>>(-1);
  auto h = rt::spawn(ex(), [](rt::WatchReceiver<int> rx, std::shared_ptr<std::atomic<int>> seen) -> rt::Task<void> {
    // Nothing unseen exists at spawn, so `changed` parks until the send of 5.
    if (co_await rx.changed()) *seen = rx.borrow();
  }(rx, seen));
  EXPECT_FALSE(ended_within(h, 50ms));
  tx.send(5);
  ASSERT_TRUE(ended_within(h));
  EXPECT_EQ(*seen, 5);
}

TEST_F(WatchTest, SenderGoneIsObservableAndCountsAsStop) {
  auto [tx, rx] = rt::watch(false);
  auto waiting = rx;
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto h = rt::spawn(ex(), [](rt::WatchReceiver<bool> rx, std::shared_ptr<std::atomic<int>> r) -> rt::Task<void> {
    *r = co_await rx.changed() ? 1 : 0;
  }(waiting, result));
  EXPECT_FALSE(ended_within(h, 50ms));
  { auto drop = std::move(tx); }
  ASSERT_TRUE(ended_within(h));
  EXPECT_EQ(*result, 0);
  // Dropping the sender sets the flag even though no new value was sent.
  EXPECT_TRUE(rx.has_changed());
  run(rx.ready());
  // With the sender gone and nothing left unseen, `changed` returns false instead of waiting.
  EXPECT_FALSE(run(rx.changed()));
  rx.mark_seen();
  EXPECT_TRUE(rx.has_changed()) << "a sender that left stays visible";
}

TEST_F(WatchTest, ChangeMadeBeforeTheSenderLeftIsReportedFirst) {
  auto [tx, rx] = rt::watch(false);
  tx.send(true);
  { auto drop = std::move(tx); }
  // The send made before the drop is delivered as true first; only the next `changed` reports the
  // sender gone.
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(run(rx.changed()));
}

TEST_F(WatchTest, ReadyMarksNothingSeen) {
  auto [tx, rx] = rt::watch(1);
  auto h = rt::spawn(ex(), [](rt::WatchReceiver<int> rx) -> rt::Task<void> { co_await rx.ready(); }(rx));
  EXPECT_FALSE(ended_within(h, 50ms));
  tx.send(2);
  ASSERT_TRUE(ended_within(h));
  // `ready` returned for the send of 2 without consuming it, so the flag is still set.
  run(rx.ready());
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
