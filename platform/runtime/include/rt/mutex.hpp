#pragma once
// Asynchronous mutex guarding a value. Waiters queue first come, first served; unlocking hands
// the lock straight to the longest waiter, so no newcomer can barge in. Never blocks a thread.
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace rt {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (m_) m_->unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) noexcept : m_(m) {}
    Mutex* m_;
  };

  explicit Mutex(T value = {}) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Cancellable while waiting; an aborted waiter never ends up holding it.
  Task<Guard> lock() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
      }
      detail::Woken how = co_await detail::park(m_, waiters_, [&] { return locked_; });
      if (how == detail::Woken::granted) co_return Guard(this);
    }
  }

  // The lock if it is free now.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() noexcept {
    detail::WaitNode* next;
    {
      std::lock_guard lk(m_);
      next = waiters_.pop_front();
      if (!next) locked_ = false;  // otherwise ownership passes on while still locked
    }
    if (next) detail::wake(next, detail::Woken::granted);
  }

  std::mutex m_;
  bool locked_ = false;  // while true, waiters_ may be non-empty; while false it is empty
  detail::WaitList waiters_;
  T value_;
};

}  // namespace rt
