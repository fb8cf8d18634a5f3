#pragma once
// Watch: one value and a change notification. Each receiver remembers the version it has seen;
// the sender's departure is observable and counts as a change that never becomes seen.
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace rt {

template <class T>
class WatchSender;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // A change this receiver has not seen yet, or the sender is gone.
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return s_->version != seen_ || s_->sender_gone;
  }

  // Waits for a change and marks it seen: true. False once the sender is gone (an unseen change
  // made before it left is still reported first).
  Task<bool> changed() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(s->m);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->sender_gone) co_return false;
      }
      co_await detail::park(s->m, s->waiters, [&] { return s->version == seen_ && !s->sender_gone; });
    }
  }

  // The current value counts as seen.
  void mark_seen() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
  }

  // Completes once has_changed() is true. Marks nothing seen.
  Task<void> ready() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(s->m);
        if (s->version != seen_ || s->sender_gone) co_return;
      }
      if (co_await detail::park(s->m, s->waiters, [&] { return s->version == seen_ && !s->sender_gone; },
                                nullptr, true) == detail::Woken::raced)
        co_return;
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Replaces the value; every receiver sees a change, even when the value is equal.
  void send(T value) {
    detail::WaitList w;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(value);
      ++s_->version;
      w = s_->waiters.take_all();
    }
    detail::wake_all(std::move(w), detail::Woken::retry);
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(s_->m);
    return WatchReceiver<T>(s_, s_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  void release() noexcept {
    if (!s_) return;
    detail::WaitList w;
    {
      std::lock_guard lk(s_->m);
      s_->sender_gone = true;
      w = s_->waiters.take_all();
    }
    detail::wake_all(std::move(w), detail::Woken::retry);
    s_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> s_;
};

// The first receiver has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s, 0);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace rt
