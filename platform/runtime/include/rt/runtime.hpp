#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads. Tasks are Asio
// coroutines; every wait offered by this layer is cancellable through JoinHandle::abort().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  // 0: one worker thread per available processor.
  explicit Runtime(unsigned threads = 0);
  // Shuts down and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  unsigned threads() const;

  // Aborts every task still alive, gives them a moment to unwind, then stops and joins the
  // workers. Idempotent; must not be called from a worker thread.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs `task` on its own strand of `ex` and blocks the calling thread until it ends, rethrowing
// what escaped it. Must not be called from a thread that runs `ex`.
void block_on_void(Executor ex, Task<void> task);

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs a task to its end from a plain thread (start-up, tests). An exception escaping the task
// (operation_aborted included, when it was aborted) is rethrown here.
template <class T>
T block_on(Executor ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(ex), std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(std::move(ex), detail::store_result(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace rt
