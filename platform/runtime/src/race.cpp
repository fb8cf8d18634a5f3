#include "rt/detail/race.hpp"

#include "stored_handler.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Everything here is touched on the caller's strand only: the waits run there, their completions
// and cancellations arrive there, and so does the caller's own cancellation.
struct Race {
  enum class Phase : unsigned char { not_started, running, ended };
  struct Contender {
    asio::cancellation_signal signal;
    Phase phase = Phase::not_started;
    bool cancelled = false;
    std::exception_ptr error;
  };

  explicit Race(std::size_t n) : contenders(n) {}

  std::vector<Contender> contenders;
  std::size_t running = 0;
  std::optional<std::size_t> first;
  bool caller_cancelled = false;
  asio::any_io_executor ex;
  asio::cancellation_slot caller_slot;
  StoredHandler<error_code> caller;

  void cancel_running(asio::cancellation_type_t type) {
    for (Contender& c : contenders) {
      if (c.phase == Phase::running && !c.cancelled) {
        c.cancelled = true;
        c.signal.emit(type);
      }
    }
  }

  void ended(std::size_t i, std::exception_ptr e) {
    contenders[i].phase = Phase::ended;
    contenders[i].error = std::move(e);
    --running;
    if (!first) {
      first = i;
      cancel_running(asio::cancellation_type::terminal | asio::cancellation_type::partial);
    }
    if (running == 0 && caller.has_value()) {
      asio::defer(ex, [this] {
        caller_slot.clear();
        caller.invoke(error_code{});
      });
    }
  }
};

struct Ended {
  Race* race;
  std::size_t index;
  void operator()(std::exception_ptr e) const { race->ended(index, std::move(e)); }
};

struct CancelRace {
  Race* race;
  void operator()(asio::cancellation_type_t) const {
    race->caller_cancelled = true;
    race->cancel_running(asio::cancellation_type::terminal);
  }
};

// Asio's `&&` of two waits that both ended with an exception rethrows them as one
// multiple_exceptions holding the first: when that first one is the abort, the group was
// cancelled, here by losing the race.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& group) {
    return group.first_exception() && is_abort(group.first_exception());
  } catch (...) {
    return false;
  }
}

// Lets the partial bit through to the wait, so that a readiness wait can tell losing a race from
// an abort (a task's own waits see terminal only).
Task<void> contender(Task<void> wait) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
  co_await std::move(wait);
}

}  // namespace

Task<std::size_t> first_of(std::span<Task<void>> waits) {
  if (waits.empty()) throw std::invalid_argument("first_of needs at least one wait");
  Race race(waits.size());
  race.ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (race.first) break;  // one already ended while the earlier ones started
    race.contenders[i].phase = Race::Phase::running;
    ++race.running;
    asio::co_spawn(race.ex, contender(std::move(waits[i])),
                   asio::bind_cancellation_slot(race.contenders[i].signal.slot(),
                                                asio::bind_executor(race.ex, Ended{&race, i})));
  }
  if (race.running > 0) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [&](auto handler) {
          if (race.running == 0) {
            asio::post(race.ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          race.caller_slot = slot;
          race.caller.store(std::move(handler));
          // Cancelling the caller must not leave the waits running behind its back: forward the
          // cancellation and keep waiting until they have all ended.
          if (slot.is_connected()) slot.template emplace<CancelRace>(CancelRace{&race});
        },
        asio::use_awaitable);
  }
  if (race.caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  auto rethrow_unless_ours = [&](std::size_t i) {
    const Race::Contender& c = race.contenders[i];
    if (c.error && !(c.cancelled && is_abort(c.error))) std::rethrow_exception(c.error);
  };
  rethrow_unless_ours(*race.first);
  for (std::size_t i = 0; i < waits.size(); ++i) rethrow_unless_ours(i);
  co_return *race.first;
}

}  // namespace rt::detail
