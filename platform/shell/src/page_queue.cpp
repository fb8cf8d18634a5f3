#include "shell/page_queue.hpp"

#include <algorithm>
#include <utility>

namespace shell {

PageQueue::PageQueue(PageQueueLimits limits) : limits_(limits) {
  limits_.max_events = std::max<std::size_t>(limits_.max_events, 1);
  limits_.batch_events = std::max<std::size_t>(limits_.batch_events, 1);
  limits_.batches_out = std::max<std::size_t>(limits_.batches_out, 1);
}

bool PageQueue::has_room(std::size_t bytes) const {
  if (events_ == 0) return true;
  return events_ < limits_.max_events && bytes_ + bytes <= limits_.max_bytes;
}

void PageQueue::enqueue_event(std::string name, std::string payload) {
  const std::size_t bytes = size_of(name, payload);
  events_ += 1;
  bytes_ += bytes;
  PageItem item;
  item.kind = PageItem::Kind::event;
  item.name = std::move(name);
  item.json = std::move(payload);
  queue_.push_back(std::move(item));
}

// One drain at a time, and none while the page has all the batches it may have: the end of the
// oldest schedules the next.
bool PageQueue::claim_drain() {
  if (queue_.empty() || out_.size() >= limits_.batches_out || drain_scheduled_ || stopped_) return false;
  drain_scheduled_ = true;
  return true;
}

PageQueue::Offer PageQueue::offer(std::string name, std::string payload_json, Admitted admitted) {
  std::lock_guard lock(m_);
  Offer o;
  if (stopped_) {
    o.stopped = true;
    return o;
  }
  if (waiters_.empty() && has_room(size_of(name, payload_json))) {
    enqueue_event(std::move(name), std::move(payload_json));
    o.queued = true;
    o.drain = claim_drain();
    return o;
  }
  o.ticket = next_ticket_++;
  waiters_.push_back({o.ticket, std::move(name), std::move(payload_json), std::move(admitted)});
  return o;
}

PageQueue::Offer PageQueue::push_event(std::string name, std::string payload_json) {
  std::lock_guard lock(m_);
  Offer o;
  if (stopped_) {
    o.stopped = true;
    return o;
  }
  enqueue_event(std::move(name), std::move(payload_json));
  o.queued = true;
  o.drain = claim_drain();
  return o;
}

PageQueue::Offer PageQueue::push_answer(std::uint64_t window, unsigned long long call, bool ok, std::string json) {
  std::lock_guard lock(m_);
  Offer o;
  if (stopped_) {
    o.stopped = true;
    return o;
  }
  PageItem item;
  item.kind = PageItem::Kind::answer;
  item.json = std::move(json);
  item.window = window;
  item.call = call;
  item.ok = ok;
  queue_.push_back(std::move(item));
  o.queued = true;
  o.drain = claim_drain();
  return o;
}

bool PageQueue::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(m_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

PageQueue::Batch PageQueue::take_batch() {
  std::lock_guard lock(m_);
  drain_scheduled_ = false;
  Batch b;
  if (out_.size() >= limits_.batches_out || stopped_) return b;
  while (!queue_.empty()) {
    PageItem& next = queue_.front();
    if (next.kind == PageItem::Kind::event) {
      const std::size_t bytes = size_of(next.name, next.json);
      if (b.events > 0 && (b.events >= limits_.batch_events || b.bytes + bytes > limits_.batch_bytes)) break;
      b.events += 1;
      b.bytes += bytes;
    }
    b.items.push_back(std::move(next));
    queue_.pop_front();
  }
  if (!b.items.empty()) out_.push_back({b.events, b.bytes});
  // A drain that found room for one batch may find room for the next one too.
  if (!queue_.empty()) b.more = claim_drain();
  return b;
}

PageQueue::Finished PageQueue::finish_batch() {
  std::lock_guard lock(m_);
  Finished f;
  if (out_.empty()) return f;
  events_ -= out_.front().events;
  bytes_ -= out_.front().bytes;
  out_.pop_front();
  // In arrival order, and only while the first in line fits: nobody passes an earlier waiter.
  while (!stopped_ && !waiters_.empty() && has_room(size_of(waiters_.front().name, waiters_.front().payload))) {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    enqueue_event(std::move(w.name), std::move(w.payload));
    f.admitted.push_back(std::move(w.admitted));
  }
  f.drain = claim_drain();
  return f;
}

std::vector<PageQueue::Admitted> PageQueue::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
  std::vector<Admitted> dropped;
  for (auto& w : waiters_) dropped.push_back(std::move(w.admitted));
  waiters_.clear();
  queue_.clear();
  events_ = bytes_ = 0;
  out_.clear();
  return dropped;
}

std::size_t PageQueue::waiting_events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::size_t PageQueue::waiting_bytes() const {
  std::lock_guard lock(m_);
  return bytes_;
}

std::size_t PageQueue::blocked() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace shell
