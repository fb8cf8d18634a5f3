#include "rt/time.hpp"

#include "rt/detail/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace rt {

namespace asio = boost::asio;

Task<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {
Task<void> note_done(Task<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}
}  // namespace

Task<bool> timeout(Clock::duration d, Task<void> op) {
  bool done = false;
  std::array<Task<void>, 2> waits{note_done(std::move(op), done), sleep(d)};
  co_await detail::first_of(std::span<Task<void>>(waits));
  co_return done;
}

// The timer's wait for a tick is left running when a select's race is lost: a parked wait is
// unlinked for nothing, where cancelling the timer and arming it again at every turn of a busy
// loop costs a trip through the reactor and the wake-up of a worker. The wait wakes whoever is
// parked when it ends, at most once per period.
struct Interval::Timer {
  explicit Timer(Executor ex) : state(std::make_shared<State>(std::move(ex))) {}
  ~Timer() {
    std::lock_guard lk(state->m);
    state->t.cancel();
  }

  struct State {
    explicit State(Executor ex) : t(std::move(ex)) {}
    std::mutex m;
    asio::steady_timer t;
    bool waiting = false;     // a wait of `t` is outstanding
    std::uint64_t ends = 0;   // waits of `t` ended so far
    detail::WaitList parked;  // ready() calls
  };

  // Arms a wait unless one is outstanding; the count of waits ended so far. With the lock held.
  std::uint64_t arm(Clock::time_point at) {
    if (!state->waiting) {
      state->waiting = true;
      state->t.expires_at(at);
      state->t.async_wait([weak = std::weak_ptr<State>(state)](const boost::system::error_code&) {
        const std::shared_ptr<State> s = weak.lock();
        if (!s) return;
        detail::WaitList woken;
        {
          std::lock_guard lk(s->m);
          s->waiting = false;
          ++s->ends;
          woken = s->parked.take_all();
        }
        detail::wake_all(std::move(woken), detail::Woken::retry);
      });
    }
    return state->ends;
  }

  std::shared_ptr<State> state;
};

Interval::Interval(Executor ex, Clock::duration period)
    : timer_(std::make_unique<Timer>(std::move(ex))), period_(period), next_(Clock::now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

bool Interval::try_tick() {
  const Clock::time_point now = Clock::now();
  if (now < next_) return false;
  // The next point of the grid strictly after now: on time that is one period on, when late the
  // missed points are skipped.
  next_ += (((now - next_) / period_) + 1) * period_;
  return true;
}

Task<void> Interval::ready() {
  // Held here, so that the state outlives this wait even if the interval is moved meanwhile.
  const std::shared_ptr<Timer::State> s = timer_->state;
  for (;;) {
    if (Clock::now() >= next_) co_return;
    std::uint64_t ends;
    {
      std::lock_guard lk(s->m);
      // A wait still outstanding for an earlier point ends early; the loop then arms the next.
      ends = timer_->arm(next_);
    }
    // Losing a select's race is routine and ends quietly; an abort goes on as an exception.
    if (co_await detail::park(s->m, s->parked, [&] { return s->ends == ends; }, nullptr, true) ==
        detail::Woken::raced)
      co_return;
  }
}

Task<void> Interval::tick() {
  for (;;) {
    if (try_tick()) co_return;
    co_await ready();
  }
}

}  // namespace rt
