#pragma once
// Bounded multi-producer, single-consumer channel. Values are moved in and out of a ring of the
// channel's capacity, so the steady state allocates nothing per message. A blocked send parks
// with its value; the receiver hands that value into the ring as soon as it makes room, which keeps
// waiting senders strictly first come, first served.
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace rt {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : ring(capacity) {}

  std::mutex m;
  std::vector<std::optional<T>> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;  // recv() and ready() waits
  WaitList blocked_senders;

  bool full() const noexcept { return count == ring.size(); }
  bool sender_side_closed() const noexcept { return senders == 0; }

  void push(T&& v) {
    ring[(head + count) % ring.size()].emplace(std::move(v));
    ++count;
  }

  T pop() {
    std::optional<T>& slot = ring[head];
    T v = std::move(*slot);
    slot.reset();
    head = (head + 1) % ring.size();
    --count;
    return v;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues `value`. False only when the receiver is gone (the value is
  // dropped). Cancellable while waiting: the value is then dropped and nothing was queued.
  Task<bool> send(T value) {
    auto s = s_;  // the wait keeps the channel alive even if this Sender goes away meanwhile
    if (!s) co_return false;
    for (;;) {
      {
        std::unique_lock lk(s->m);
        if (s->receiver_gone) co_return false;
        if (!s->full() && s->blocked_senders.empty()) {
          s->push(std::move(value));
          detail::WaitList rx = s->receivers.take_all();
          lk.unlock();
          detail::wake_all(std::move(rx), detail::Woken::retry);
          co_return true;
        }
      }
      detail::Woken how = co_await detail::park(
          s->m, s->blocked_senders,
          [&] { return !s->receiver_gone && (s->full() || !s->blocked_senders.empty()); }, &value);
      if (how == detail::Woken::granted) co_return true;
      if (how == detail::Woken::closed) co_return false;
    }
  }

  // Queues `value` if there is room now; gives it back otherwise (full, or receiver gone).
  std::optional<T> try_send(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    std::unique_lock lk(s_->m);
    if (s_->receiver_gone || s_->full() || !s_->blocked_senders.empty())
      return std::optional<T>(std::move(value));
    s_->push(std::move(value));
    detail::WaitList rx = s_->receivers.take_all();
    lk.unlock();
    detail::wake_all(std::move(rx), detail::Woken::retry);
    return std::nullopt;
  }

  // The receiver is gone: every send fails from now on.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() noexcept {
    if (!s_) return;
    detail::WaitList rx;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) rx = s_->receivers.take_all();
    }
    detail::wake_all(std::move(rx), detail::Woken::retry);
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Receiver gone: pending and later sends fail, what was buffered is dropped.
  ~Receiver() { release(); }

  // The next value; nullopt once the channel is closed and everything buffered has been taken.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      if (std::optional<T> v = try_take(*s)) co_return v;
      {
        std::lock_guard lk(s->m);
        if (s->count == 0 && (s->sender_side_closed() || s->receiver_gone)) co_return std::nullopt;
      }
      co_await detail::park(s->m, s->receivers, [&] { return !readyish(*s); });
    }
  }

  // A value if one is buffered now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    return try_take(*s_);
  }

  // All senders are gone (or close() was called) and nothing is left buffered.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->count == 0 && (s_->sender_side_closed() || s_->receiver_gone);
  }

  // Completes once a value is buffered or the channel is closed. Takes nothing.
  Task<void> ready() {
    auto s = s_;
    if (!s) co_return;
    for (;;) {
      {
        std::lock_guard lk(s->m);
        if (readyish(*s)) co_return;
      }
      if (co_await detail::park(s->m, s->receivers, [&] { return !readyish(*s); }, nullptr, true) ==
          detail::Woken::raced)
        co_return;
    }
  }

  // Stops accepting values: pending and later sends fail. What is already buffered can still be
  // received.
  void close() {
    if (!s_) return;
    detail::WaitList tx;
    detail::WaitList rx;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_gone = true;
      tx = s_->blocked_senders.take_all();
      rx = s_->receivers.take_all();
    }
    detail::wake_all(std::move(tx), detail::Woken::closed);
    detail::wake_all(std::move(rx), detail::Woken::retry);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  static bool readyish(const detail::ChannelState<T>& s) noexcept {
    return s.count > 0 || s.sender_side_closed() || s.receiver_gone;
  }

  static std::optional<T> try_take(detail::ChannelState<T>& s) {
    std::unique_lock lk(s.m);
    if (s.count == 0) return std::nullopt;
    std::optional<T> v(s.pop());
    detail::WaitNode* next = nullptr;
    if (!s.receiver_gone) next = s.blocked_senders.pop_front();
    if (next) s.push(std::move(*static_cast<T*>(next->payload)));
    lk.unlock();
    if (next) detail::wake(next, detail::Woken::granted);
    return v;
  }

  void release() noexcept {
    if (!s_) return;
    close();
    // Buffered values would never be read: free them now rather than with the last Sender, and
    // outside the lock, since destroying a value may touch other channels.
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard lk(s_->m);
      dropped.swap(s_->ring);
      s_->head = s_->count = 0;
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel buffering up to `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(std::move(s))};
}

}  // namespace rt
