#pragma once
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <stdexcept>
#include <utility>

namespace rt_test {

using namespace std::chrono_literals;

// Every test runs its coroutines on a real multi-threaded runtime, bounded in time.
class RuntimeTest : public ::testing::Test {
 public:
  rt::Runtime runtime{4};

  rt::Executor ex() { return runtime.executor(); }

  template <class T>
  T run(rt::Task<T> task, std::chrono::milliseconds limit = 10s) {
    if constexpr (std::is_void_v<T>) {
      bool done = rt::block_on(ex(), rt::timeout(limit, std::move(task)));
      if (!done) throw std::runtime_error("test task did not finish in time");
    } else {
      std::optional<T> v = rt::block_on(ex(), rt::timeout(limit, std::move(task)));
      if (!v) throw std::runtime_error("test task did not finish in time");
      return std::move(*v);
    }
  }

  // Waits for a spawned task to end; false if it is still running after `limit`.
  bool ended_within(rt::JoinHandle& h, std::chrono::milliseconds limit = 5s) {
    return rt::block_on(ex(), rt::timeout(limit, h.join()));
  }

  // One worker runs what it is handed in order. Tests that need to know the order in which tasks
  // parked spawn them here and settle() after each: a few round trips through the worker end only
  // once everything handed to it before has run up to its wait, however busy the machine is.
  rt::Runtime serial{1};
  void settle() {
    for (int i = 0; i < 4; ++i) rt::block_on(serial.executor(), []() -> rt::Task<void> { co_return; }());
  }
};

inline bool is_abort(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace rt_test
