#pragma once
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace rt::detail {

class TaskRegistry;

struct TaskState {
  Executor strand;
  // Both only on the strand: Asio's cancellation signals are not thread-safe.
  boost::asio::cancellation_signal signal;
  bool ended_on_strand = false;

  std::mutex m;
  bool finished = false;
  WaitList joiners;

  std::function<void(std::exception_ptr)> on_end;
  TaskRegistry* registry = nullptr;
};

// Every live task of one execution context, so that shutting the runtime down can abort them all.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskState>& t);
  void remove(TaskState* t);
  void abort_all();
  // True once no task is left; false when `limit` passed first.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  void shutdown() override {}

  std::mutex m_;
  std::condition_variable idle_;
  std::unordered_map<TaskState*, std::weak_ptr<TaskState>> live_;
};

// spawn() with a hook run on the task's strand when it ends.
std::shared_ptr<TaskState> start_task(Executor ex, Task<void> task,
                                      std::function<void(std::exception_ptr)> on_end);

void abort_task(const std::shared_ptr<TaskState>& t);

}  // namespace rt::detail
