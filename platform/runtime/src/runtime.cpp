/*
 * Runs one io_context on a pool of worker threads and ties tasks to it. A work guard keeps the
 * workers' run() from returning while the queue is empty. Shutdown aborts every registered task,
 * waits for them to unwind, then releases the guard, stops the context and joins the workers.
 * block_on_void starts a task whose end hook fills a promise, and blocks on the matching future.
 */
#include "rt/runtime.hpp"

#include "task_state.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace rt {

namespace asio = boost::asio;

namespace {
// How long aborted tasks get to unwind before the workers are stopped regardless.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

unsigned worker_count(unsigned requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned n) : io(static_cast<int>(n)), work(asio::make_work_guard(io)) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::mutex m;
  bool stopped = false;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(worker_count(threads))) {
  const unsigned n = worker_count(threads);
  impl_->workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // Capturing the io_context's address is sound because Impl sits on the heap behind impl_ and
    // never moves.
    impl_->workers.emplace_back([io = &impl_->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler outside any task threw; the worker carries on with the rest.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return impl_->io.get_executor(); }

unsigned Runtime::threads() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::shutdown() {
  {
    std::lock_guard lk(impl_->m);
    // The flag makes a second shutdown, such as the destructor's after an explicit call, return
    // here.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto& registry = asio::use_service<detail::TaskRegistry>(impl_->io);
  // Again and again, since a task may spawn another while it unwinds.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // Each round waits at most 50 ms, so the 2 s grace allows roughly 40 abort rounds.
  do {
    registry.abort_all();
  } while (!registry.wait_idle(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < deadline);
  impl_->work.reset();
  impl_->io.stop();
  for (auto& w : impl_->workers) w.join();
}

namespace detail {

void block_on_void(Executor ex, Task<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  // The hook runs on the task's strand when the task ends. It passes any escaped exception into
  // the promise, and get() rethrows it.
  start_task(std::move(ex), std::move(task), [done](std::exception_ptr e) {
    if (e) done->set_exception(std::move(e));
    else done->set_value();
  });
  result.get();
}

}  // namespace detail

}  // namespace rt
