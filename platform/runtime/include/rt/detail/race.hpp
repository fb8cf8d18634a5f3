#pragma once
#include "rt/runtime.hpp"

#include <boost/asio/cancellation_type.hpp>

#include <cstddef>
#include <span>

namespace rt::detail {

// Runs every wait concurrently on the caller's strand. When the first one ends, the others are
// cancelled, and all are awaited before this returns the index of the first. An exception from a
// wait is rethrown after the drain, unless it is the operation_aborted of a wait cancelled here.
// Cancelling the caller cancels every wait, drains them, then throws operation_aborted.
//
// The losers are cancelled with terminal|partial, an abort of the caller is passed on as terminal
// alone: a readiness wait that sees the partial bit may simply return instead of throwing.
Task<std::size_t> first_of(std::span<Task<void>> waits);

// True for the cancellation first_of sends to the waits that lost.
constexpr bool lost_race(boost::asio::cancellation_type_t type) noexcept {
  return (type & boost::asio::cancellation_type::partial) != boost::asio::cancellation_type::none;
}

}  // namespace rt::detail
