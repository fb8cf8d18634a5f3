#include "rt/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

struct Interval::Timer {
  explicit Timer(Executor ex) : t(std::move(ex)) {}
  asio::steady_timer t;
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
  if (Clock::now() >= next_) co_return;
  timer_->t.expires_at(next_);
  auto [ec] = co_await timer_->t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    // Losing a select's race is routine and ends quietly; an abort goes on as an exception.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (!detail::lost_race(cs.cancelled())) throw boost::system::system_error(ec);
  } else if (ec) {
    throw boost::system::system_error(ec);
  }
}

Task<void> Interval::tick() {
  for (;;) {
    if (try_tick()) co_return;
    co_await ready();
  }
}

}  // namespace rt
