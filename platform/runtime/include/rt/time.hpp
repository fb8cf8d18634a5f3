#pragma once
// Sleeps, time-outs and a fixed-rate interval, all on the steady clock.
#include "rt/detail/race.hpp"
#include "rt/runtime.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace rt {

using Clock = std::chrono::steady_clock;

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

namespace detail {
template <class T>
Task<void> keep_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// The operation's result, or nullopt when `d` ran out first (the operation was then cancelled).
// A result the operation still produced while being cancelled is returned, not lost.
template <class T>
Task<std::optional<T>> timeout(Clock::duration d, Task<T> op) {
  std::optional<T> out;
  std::array<Task<void>, 2> waits{detail::keep_result(std::move(op), out), sleep(d)};
  co_await detail::first_of(std::span<Task<void>>(waits));
  co_return out;
}

// For operations without a result: true when it completed, false when `d` ran out first.
Task<bool> timeout(Clock::duration d, Task<void> op);

// Ticks on the grid start + k * period, the first at once. A tick that is late is not made up:
// after a late tick the next one is the first grid point after now, so there is never a burst.
// Used by one task at a time.
class Interval {
 public:
  Interval(Executor ex, Clock::duration period);
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  // Waits until a tick is due and takes it.
  Task<void> tick();
  // Takes the tick if one is due now.
  bool try_tick();
  // Completes when a tick is due; takes nothing.
  Task<void> ready();

  Clock::duration period() const noexcept { return period_; }
  // When the next tick is due.
  Clock::time_point deadline() const noexcept { return next_; }

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace rt
