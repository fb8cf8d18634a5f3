#pragma once
// What waits for the page: events and command answers in the one order the page sees them. A
// page that runs behind must hold its emitters back rather than let events pile up in the viewer
// and in the web process, so the events waiting (queued here, or handed to the page and not yet
// run by it) are bounded by count and by bytes. An emitter that finds no room waits its turn
// behind the earlier waiting ones, first come, first served, and hears when its event is queued;
// nothing is dropped. Answers are never held back: a command's task cannot wait for the page, and
// there is at most one answer per invocation.
//
// The GUI thread takes a batch at a time (a bounded number of them out to the page at once) and
// reports, oldest first, when the page has run one; only then does its room go to the next events.
// Thread-safe; callbacks are returned to the caller to run outside the queue's lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PageQueueLimits {
  // Events waiting for the page, queued or out to it; one event always fits, however large.
  std::size_t max_events = 4000;
  std::size_t max_bytes = std::size_t{4} << 20;
  // Events handed to the page at once.
  std::size_t batch_events = 1000;
  std::size_t batch_bytes = std::size_t{512} << 10;
  // Batches out to the page at once: a second one waits in the web process while the page runs the
  // first, so that the page does not sit idle while the trip back and the next drain come round.
  std::size_t batches_out = 2;
};

struct PageItem {
  enum class Kind { event, answer };
  Kind kind = Kind::event;
  std::string name;          // event: its name
  std::string json;          // event: the payload; answer: the result or the error text, as JSON
  std::uint64_t window = 0;  // answer: the window whose page asked
  unsigned long long call = 0;
  bool ok = true;
};

class PageQueue {
 public:
  // Told once whether a waiting event was queued (true) or dropped because the shell stopped.
  using Admitted = std::function<void(bool queued)>;

  explicit PageQueue(PageQueueLimits limits = {});

  // What became of an offered event. `drain`: the caller must schedule a drain (the queue had
  // nothing for the GUI thread to do).
  struct Offer {
    bool stopped = false;
    bool queued = false;       // false and not stopped: it waits; `ticket` names it
    std::uint64_t ticket = 0;
    bool drain = false;
  };
  // Queues the event if it has room and nobody waits before it; else it waits with `admitted`.
  Offer offer(std::string name, std::string payload_json, Admitted admitted);
  // Queues the event whatever the bound: for callers that cannot wait.
  Offer push_event(std::string name, std::string payload_json);
  Offer push_answer(std::uint64_t window, unsigned long long call, bool ok, std::string json);
  // Takes a waiting event back: true when it had not been queued yet (its callback is dropped
  // unheard).
  bool withdraw(std::uint64_t ticket);

  struct Batch {
    std::vector<PageItem> items;
    std::size_t events = 0;
    std::size_t bytes = 0;
    bool more = false;  // the caller must schedule another drain: more is queued, and there is room
  };
  // The next batch, in order; empty while as many as allowed are still out, or when nothing is
  // queued. Marks the scheduled drain done either way.
  Batch take_batch();
  // The page has run the oldest batch out (or can no longer run it): its room goes to the waiting
  // events, whose callbacks come back to be called.
  struct Finished {
    std::vector<Admitted> admitted;
    bool drain = false;
  };
  Finished finish_batch();

  // The loop has ended: nothing more is queued, and every waiting event is dropped.
  std::vector<Admitted> stop();

  std::size_t waiting_events() const;  // queued or out to the page
  std::size_t waiting_bytes() const;
  std::size_t blocked() const;         // emitters waiting for room

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::string name;
    std::string payload;
    Admitted admitted;
  };
  static std::size_t size_of(const std::string& name, const std::string& payload) {
    return name.size() + payload.size();
  }
  bool has_room(std::size_t bytes) const;
  void enqueue_event(std::string name, std::string payload);
  bool claim_drain();

  PageQueueLimits limits_;
  mutable std::mutex m_;
  std::deque<PageItem> queue_;
  std::deque<Waiter> waiters_;
  std::size_t events_ = 0;  // queued or out
  std::size_t bytes_ = 0;
  struct Out {
    std::size_t events;
    std::size_t bytes;
  };
  std::deque<Out> out_;  // batches out to the page, oldest first
  bool drain_scheduled_ = false;
  bool stopped_ = false;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace shell
