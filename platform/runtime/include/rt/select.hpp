#pragma once
// Waiting for the first of several readiness waits. A biased select tests its sources in a fixed
// order without waiting, and only when none is ready waits here for any of them, then tests again
// in the same order:
//
//   for (;;) {
//     if (shutdown.has_changed()) { ... }
//     else if (auto v = rx.try_recv()) { ... } else if (rx.is_closed()) { ... }
//     else if (interval.try_tick()) { ... }
//     else co_await rt::any_ready(shutdown.ready(), rx.ready(), interval.ready());
//   }
#include "rt/detail/race.hpp"
#include "rt/runtime.hpp"

#include <array>
#include <span>
#include <type_traits>
#include <utility>

namespace rt {

// Completes when the first of `waits` completes; the others are cancelled and have ended by the
// time this returns.
template <class... W>
Task<void> any_ready(W... waits) {
  static_assert(sizeof...(W) > 0, "any_ready needs at least one wait");
  static_assert((std::is_same_v<W, Task<void>> && ...), "any_ready takes Task<void> waits");
  std::array<Task<void>, sizeof...(W)> all{std::move(waits)...};
  co_await detail::first_of(std::span<Task<void>>(all));
}

}  // namespace rt
