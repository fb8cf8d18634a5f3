#pragma once
// Parking a task on a primitive. Each primitive guards its state with a std::mutex held for a few
// instructions only; a task that must wait links a WaitNode into one of the primitive's lists and
// suspends. Whoever unlinks the node under that mutex owns its completion: a waker (wake) or the
// task's own cancellation, never both.
#include "rt/runtime.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

namespace rt::detail {

struct Parked;

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Primitive-specific: for a blocked send, the value waiting to be handed over.
  void* payload = nullptr;
  Parked* parked = nullptr;
};

// Intrusive FIFO of parked nodes; every call with the owning primitive's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  WaitList(WaitList&& other) noexcept : head_(other.head_), tail_(other.tail_) {
    other.head_ = other.tail_ = nullptr;
  }
  WaitList& operator=(WaitList&& other) noexcept {
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    return *this;
  }

  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }

  void push_back(WaitNode* n) noexcept {
    n->prev = tail_;
    n->next = nullptr;
    n->linked = true;
    if (tail_) tail_->next = n; else head_ = n;
    tail_ = n;
  }

  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n) remove(n);
    return n;
  }

  void remove(WaitNode* n) noexcept {
    if (n->prev) n->prev->next = n->next; else head_ = n->next;
    if (n->next) n->next->prev = n->prev; else tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->linked = false;
  }

  // Takes every node out, in order, for waking once the mutex is released.
  WaitList take_all() noexcept {
    WaitList all(std::move(*this));
    for (WaitNode* n = all.head_; n; n = n->next) n->linked = false;
    return all;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// What a parked task learns when it resumes.
enum class Woken : int {
  retry = 0,    // the condition may have changed: look again
  granted = 1,  // the primitive did the work on the task's behalf (value handed over, lock passed on)
  closed = 2,   // the other side is gone
  raced = 3,    // a readiness wait lost its race in any_ready and stops quietly
};

// A borrowed predicate, evaluated with the primitive's mutex held.
class Condition {
 public:
  template <class F>
  Condition(const F& f) noexcept  // NOLINT: implicit by design
      : fn_([](const void* c) { return (*static_cast<const F*>(c))(); }), ctx_(&f) {}
  bool operator()() const { return fn_(ctx_); }

 private:
  bool (*fn_)(const void*);
  const void* ctx_;
};

// Parks the calling task on `list` unless `blocked()` is already false when checked under `m`
// (then returns Woken::retry at once). Throws operation_aborted when the task is cancelled while
// parked. `payload` is stored in the node for the waker. A `readiness` wait returns Woken::raced
// instead of throwing when it is only being told that it lost a race (see first_of): that is
// routine for the waits of a select, and an exception per idle wake-up would be its main cost.
Task<Woken> park(std::mutex& m, WaitList& list, Condition blocked, void* payload = nullptr,
                 bool readiness = false);

// Resumes a node already unlinked from its list (under the primitive's mutex). The call itself
// may come after the mutex is released. The node must not be touched afterwards.
void wake(WaitNode* node, Woken how) noexcept;

// Wakes every node of a list taken with take_all().
inline void wake_all(WaitList list, Woken how) noexcept {
  for (WaitNode* n = list.front(); n;) {
    WaitNode* next = n->next;  // read first: waking may free the node
    wake(n, how);
    n = next;
  }
}

}  // namespace rt::detail
