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
};

// Raised by a task just before it parks. Waiting for it and then a little longer lets the task
// reach its wait before the test goes on, so that arrival orders are known even under load.
struct Arrivals {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  void arrive() const { ++*count; }
  void wait_for(int n) const {
    while (*count < n) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }
};

inline bool is_abort(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace rt_test
