// What waits for the page: one order for events and answers, a bound that holds emitters back,
// batches, and the ways out of a wait (room, withdrawal, the end of the loop).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/page_queue.hpp"

namespace {

using shell::PageItem;
using shell::PageQueue;
using shell::PageQueueLimits;

// batch_bytes is set to max_bytes, so in these tests batch size is decided by batch_events and the
// byte bound alone; batches_out is how many batches may be out to the page before finish_batch is
// called.
PageQueueLimits limits(std::size_t max_events, std::size_t batch_events, std::size_t max_bytes = 1 << 20,
                       std::size_t batches_out = 1) {
  PageQueueLimits l;
  l.batches_out = batches_out;
  l.max_events = max_events;
  l.batch_events = batch_events;
  l.max_bytes = max_bytes;
  l.batch_bytes = max_bytes;
  return l;
}

// "e:<name>=<payload>" or "a:<call>=<json>", the page's view of a batch.
std::vector<std::string> seen(const PageQueue::Batch& b) {
  std::vector<std::string> out;
  for (const auto& item : b.items) {
    if (item.kind == PageItem::Kind::event) {
      out.push_back("e:" + item.name + "=" + item.json);
    } else {
      out.push_back("a:" + std::to_string(item.call) + "=" + item.json);
    }
  }
  return out;
}

// Records what each waiting emitter heard.
struct Heard {
  std::vector<std::pair<int, bool>> calls;
  // Returns an Admitted callback that records which emitter was told and whether its event was
  // queued (true) or refused (false, as after stop).
  PageQueue::Admitted tell(int who) {
    return [this, who](bool queued) { calls.emplace_back(who, queued); };
  }
};

TEST(PageQueue, EventsAndAnswersKeepOneOrderAcrossBatches) {
  PageQueue q(limits(100, 3));
  EXPECT_TRUE(q.offer("t", "1", {}).drain) << "the first item asks for a drain";
  EXPECT_FALSE(q.push_answer(1, 7, true, "null").drain) << "one drain is scheduled at a time";
  q.offer("t", "2", {});
  q.offer("d", "{}", {});
  q.push_answer(1, 8, false, "\"boom\"");
  q.offer("t", "3", {});

  // Events t=1, t=2 and d fill the three-event batch. Answers 7 and 8 keep their places between
  // them and do not count, so answer 8 still rides along while t=3 waits.
  auto first = q.take_batch();
  EXPECT_EQ(seen(first), (std::vector<std::string>{"e:t=1", "a:7=null", "e:t=2", "e:d={}", "a:8=\"boom\""}))
      << "a batch holds up to three events; answers ride along in their place";
  EXPECT_EQ(first.events, 3u);
  EXPECT_TRUE(q.take_batch().items.empty()) << "one batch out to the page at a time";
  auto done = q.finish_batch();
  EXPECT_TRUE(done.drain) << "what is left asks for the next drain";
  EXPECT_EQ(seen(q.take_batch()), (std::vector<std::string>{"e:t=3"}));
}

TEST(PageQueue, TwoBatchesOutAtOnceGiveTheirRoomBackOldestFirst) {
  // Bound of two events per batch, with two batches allowed out at once.
  PageQueue q(limits(100, 2, 1 << 20, 2));
  for (int i = 0; i < 5; ++i) q.offer("t", std::to_string(i), {});
  auto first = q.take_batch();
  EXPECT_TRUE(first.more) << "room for a second batch, and more is queued";
  auto second = q.take_batch();
  EXPECT_FALSE(second.more) << "the page has as many batches as it may";
  EXPECT_TRUE(q.take_batch().items.empty());
  EXPECT_EQ(seen(second), (std::vector<std::string>{"e:t=2", "e:t=3"}));
  // Both batches still count until the page has run them: all 5 events, of which 4 are out.
  EXPECT_EQ(q.waiting_events(), 5u);
  EXPECT_TRUE(q.finish_batch().drain);
  // finish_batch releases the oldest batch, t=0 and t=1, so 5 - 2 = 3 remain counted: t=2 and t=3
  // still out, and t=4 queued.
  EXPECT_EQ(q.waiting_events(), 3u);
  // The freed slot lets a third batch out, holding only t=4.
  EXPECT_EQ(seen(q.take_batch()), (std::vector<std::string>{"e:t=4"}));
}

TEST(PageQueue, AFullQueueHoldsEmittersBackUntilThePageHasRunABatch) {
  PageQueue q(limits(4, 2));
  Heard heard;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.offer("t", std::to_string(i), heard.tell(i)).queued);
  auto fifth = q.offer("t", "4", heard.tell(4));
  auto sixth = q.offer("t", "5", heard.tell(5));
  EXPECT_FALSE(fifth.queued);
  EXPECT_FALSE(sixth.queued);
  EXPECT_NE(fifth.ticket, 0u);
  // Refused events get a nonzero ticket and are held, not dropped; blocked counts the emitters
  // that wait.
  EXPECT_EQ(q.blocked(), 2u);
  EXPECT_FALSE(q.offer("d", "{}", heard.tell(6)).queued) << "nobody passes an emitter that waits";

  auto batch = q.take_batch();
  EXPECT_EQ(batch.events, 2u);
  EXPECT_EQ(q.waiting_events(), 4u) << "a batch out to the page still counts until the page has run it";
  EXPECT_TRUE(heard.calls.empty());

  // Running the two-event batch frees room for two, so the emitters held first, 4 and 5, are
  // admitted and d still waits.
  auto done = q.finish_batch();
  // The queue hands the admitted callbacks back instead of calling them; the test calls each with
  // true.
  for (auto& a : done.admitted) a(true);
  EXPECT_EQ(heard.calls, (std::vector<std::pair<int, bool>>{{4, true}, {5, true}})) << "first come, first served";
  EXPECT_EQ(q.blocked(), 1u);
  EXPECT_EQ(q.waiting_events(), 4u);

  // Nothing is lost: every event offered comes out once, in the order it was queued.
  std::vector<std::string> all = seen(batch);
  // Further rounds take two events at a time, and d is admitted once room frees; the collected
  // sequence must match every offer in queue order.
  for (int round = 0; round < 4; ++round) {
    auto b = q.take_batch();
    auto s = seen(b);
    all.insert(all.end(), s.begin(), s.end());
    for (auto& a : q.finish_batch().admitted) a(true);
  }
  EXPECT_EQ(all, (std::vector<std::string>{"e:t=0", "e:t=1", "e:t=2", "e:t=3", "e:t=4", "e:t=5", "e:d={}"}));
  EXPECT_EQ(q.waiting_events(), 0u);
}

TEST(PageQueue, TheByteBoundHoldsBackButOneLargeEventStillGoesAlone) {
  PageQueue q(limits(100, 100, 10));
  EXPECT_TRUE(q.offer("n", "12345678901234567890", {}).queued) << "larger than the bound, but nothing waits";
  // With 21 bytes (name plus payload) already waiting, even a 2-byte event must wait.
  EXPECT_FALSE(q.offer("n", "1", {}).queued);
  q.take_batch();
  auto done = q.finish_batch();
  // Running the large event's batch admits the one waiting emitter.
  EXPECT_EQ(done.admitted.size(), 1u);
  EXPECT_FALSE(q.offer("n", "123456789", {}).queued) << "2 + 10 bytes are more than 10";
}

TEST(PageQueue, AWithdrawnEventIsNeverDeliveredAndTheOthersStillGo) {
  PageQueue q(limits(1, 1));
  Heard heard;
  q.offer("t", "0", heard.tell(0));
  auto gone = q.offer("t", "1", heard.tell(1));
  auto kept = q.offer("t", "2", heard.tell(2));
  // Withdrawing removes a waiting event by its ticket, so the room freed by the batch goes to
  // event 2.
  EXPECT_TRUE(q.withdraw(gone.ticket));
  EXPECT_FALSE(q.withdraw(gone.ticket)) << "once only";
  q.take_batch();
  for (auto& a : q.finish_batch().admitted) a(true);
  EXPECT_EQ(heard.calls, (std::vector<std::pair<int, bool>>{{2, true}}));
  EXPECT_FALSE(q.withdraw(kept.ticket)) << "an admitted event can no longer be taken back";
  EXPECT_EQ(seen(q.take_batch()), (std::vector<std::string>{"e:t=2"}));
}

TEST(PageQueue, StopTellsEveryWaitingEmitterAndRefusesWhatComesAfter) {
  PageQueue q(limits(1, 1));
  Heard heard;
  q.offer("t", "0", heard.tell(0));
  q.offer("t", "1", heard.tell(1));
  q.offer("t", "2", heard.tell(2));
  // stop hands back the callbacks of the waiting emitters in the order they came, for the caller
  // to run with false; event 0, already queued, has no callback among them.
  for (auto& a : q.stop()) a(false);
  EXPECT_EQ(heard.calls, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
  EXPECT_TRUE(q.offer("t", "3", {}).stopped);
  EXPECT_TRUE(q.push_event("t", "3").stopped);
  EXPECT_TRUE(q.push_answer(1, 1, true, "null").stopped);
  // Event 0, queued before stop, is not given out either.
  EXPECT_TRUE(q.take_batch().items.empty());
}

TEST(PageQueue, AnEmitterThatCannotWaitIsQueuedPastTheBound) {
  PageQueue q(limits(1, 10));
  q.offer("t", "0", {});
  // push_event takes no callback to wait on, so it is queued past the one-event bound and
  // waiting_events exceeds max_events.
  EXPECT_TRUE(q.push_event("c", "1").queued);
  EXPECT_EQ(q.waiting_events(), 2u);
  EXPECT_EQ(seen(q.take_batch()), (std::vector<std::string>{"e:t=0", "e:c=1"}));
}

// Several emitters on threads of their own against a page thread that takes a batch at a time:
// the bound holds at every batch, nothing is lost and each emitter's events keep their order.
TEST(PageQueue, ManyEmittersAndOnePageLoseNothingAndKeepTheBound) {
  constexpr int kEmitters = 4;
  constexpr int kEach = 2000;
  constexpr std::size_t kBound = 16;
  // Bound of 16 events, five per batch and two batches out at once, so emitters outrun the page
  // and must wait.
  PageQueue q(limits(kBound, 5, 1 << 20, 2));
  std::mutex m;
  std::condition_variable cv;
  bool drain = false;
  // Wakes the page loop; emitters call it when offer asks for a drain, and the page does when
  // finish_batch does.
  auto wake_page = [&] {
    std::lock_guard l(m);
    drain = true;
    cv.notify_all();
  };
  std::atomic<int> waits{0};
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&, e] {
      for (int i = 0; i < kEach; ++i) {
        // Each offer gets its own mutex and flag, so the callback that admits it later on the page
        // thread wakes only this emitter.
        std::mutex wm;
        std::condition_variable wcv;
        std::optional<bool> heard;
        auto o = q.offer("t" + std::to_string(e), std::to_string(i), [&](bool queued) {
          std::lock_guard l(wm);
          heard = queued;
          wcv.notify_all();
        });
        if (o.drain) wake_page();
        // A refused event waits in the queue; the emitter blocks until its callback runs, and true
        // means the event was queued.
        if (!o.queued) {
          ++waits;
          std::unique_lock l(wm);
          wcv.wait(l, [&] { return heard.has_value(); });
          ASSERT_TRUE(*heard);
        }
      }
    });
  }
  std::map<std::string, int> next;
  std::deque<PageQueue::Batch> out;
  int total = 0;
  std::size_t most = 0;
  while (total < kEmitters * kEach) {
    {
      std::unique_lock l(m);
      // The timeout keeps the loop polling take_batch even without a wake.
      cv.wait_for(l, std::chrono::milliseconds(50), [&] { return drain; });
      drain = false;
    }
    // The page runs what it got in order; up to two batches are out to it at once.
    for (auto b = q.take_batch(); !b.items.empty(); b = q.take_batch()) out.push_back(std::move(b));
    // Measured right after taking batches, while the batches out still count, so most is the peak
    // the bound must cap.
    most = std::max(most, q.waiting_events());
    if (out.empty()) continue;
    // Only the oldest batch out is run, matching finish_batch, which gives room back oldest first;
    // each name's payloads must count up from 0 in order.
    for (const auto& item : out.front().items) {
      EXPECT_EQ(item.json, std::to_string(next[item.name]++)) << item.name;
      ++total;
    }
    out.pop_front();
    // The room freed here admits waiting emitters, whose callbacks run on this thread after
    // finish_batch returns.
    auto done = q.finish_batch();
    for (auto& a : done.admitted) a(true);
    if (done.drain) wake_page();
  }
  for (auto& t : emitters) t.join();
  EXPECT_LE(most, kBound);
  EXPECT_GT(waits.load(), 0) << "a page that takes a few at a time must have held someone back";
  EXPECT_EQ(q.waiting_events(), 0u);
}

}  // namespace
