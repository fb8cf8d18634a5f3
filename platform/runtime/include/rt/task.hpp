#pragma once
// Spawned tasks and their handles.
#include "rt/runtime.hpp"

#include <memory>

namespace rt {

namespace detail {
struct TaskState;
}

class JoinHandle {
 public:
  // A handle to nothing: abort() does nothing, join() returns at once, is_finished() is true.
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  // Dropping a handle detaches the task; it keeps running.
  ~JoinHandle() = default;

  // Asks the task to stop: it ends at its next await (the await throws operation_aborted).
  // Safe from any thread, also while the task runs; after the task ended it does nothing.
  void abort();
  // Completes once the task has ended, however it ended (normally, aborted or by an exception).
  // May be awaited after the end, and more than once.
  Task<void> join();
  bool is_finished() const;

 private:
  friend JoinHandle spawn(Executor, Task<void>);
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a strand of its own over `ex`, or, when `ex` is a strand from make_strand (or
// the executor a task finds as its own), on that strand, in step with the other tasks there. An
// exception escaping the task ends it quietly.
JoinHandle spawn(Executor ex, Task<void> task);

// A new strand over the runtime's io_context, for tasks that work closely together (a feed and the
// pumps that drain it): each handoff between them then stays on one worker.
Executor make_strand(const Executor& ex);

// The runtime's executor beneath a task's strand (what a task finds as its executor), for sockets
// and tasks that must not share that strand; `ex` itself when it is no task's strand.
Executor without_task_strand(const Executor& ex);

}  // namespace rt
