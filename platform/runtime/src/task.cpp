#include "rt/task.hpp"

#include "task_state.hpp"
#include "task_strand.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace rt {

namespace asio = boost::asio;

namespace detail {

asio::execution_context::id TaskRegistry::id;

void TaskRegistry::add(const std::shared_ptr<TaskState>& t) {
  std::lock_guard lk(m_);
  live_.emplace(t.get(), t);
}

void TaskRegistry::remove(TaskState* t) {
  std::lock_guard lk(m_);
  live_.erase(t);
  if (live_.empty()) idle_.notify_all();
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskState>> all;
  {
    std::lock_guard lk(m_);
    all.reserve(live_.size());
    for (auto& [_, weak] : live_)
      if (auto t = weak.lock()) all.push_back(std::move(t));
  }
  for (auto& t : all) abort_task(t);
}

bool TaskRegistry::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(m_);
  return idle_.wait_for(lk, limit, [&] { return live_.empty(); });
}

namespace {

struct TaskEnded {
  std::shared_ptr<TaskState> t;
  void operator()(std::exception_ptr e) const {
    t->ended_on_strand = true;
    WaitList joiners;
    {
      std::lock_guard lk(t->m);
      t->finished = true;
      joiners = t->joiners.take_all();
    }
    // What escaped the task ends it quietly; only block_on hands it on.
    if (t->on_end) t->on_end(std::move(e));
    wake_all(std::move(joiners), Woken::retry);
    t->registry->remove(t.get());
  }
};

Executor make_task_strand(const Executor& ex) {
  // The runtime's own strand when the io_context itself runs the task (see task_strand.hpp). A task
  // spawned on a strand of the runtime's shares it: one nested in it would run in step with it all
  // the same, only with a hop more for every handoff. On any other strand it gets one nested there.
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return make_task_strand_over(*io);
  if (ex.target<IoTaskStrand>()) return ex;
  return asio::make_strand(ex);
}

}  // namespace

std::shared_ptr<TaskState> start_task(Executor ex, Task<void> task,
                                      std::function<void(std::exception_ptr)> on_end) {
  auto t = std::make_shared<TaskState>();
  t->strand = make_task_strand(ex);
  t->on_end = std::move(on_end);
  t->registry = &asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
  t->registry->add(t);
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(),
                                              asio::bind_executor(t->strand, TaskEnded{t})));
  return t;
}

void abort_task(const std::shared_ptr<TaskState>& t) {
  // The emit goes through the strand, so it never races the task; Asio's cancellation state stays
  // cancelled, so even a task that is busy when this arrives stops at its next await.
  asio::post(t->strand, [t] {
    if (!t->ended_on_strand) t->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

Executor make_strand(const Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return detail::make_task_strand_over(*io);
  if (const auto* strand = ex.target<detail::IoTaskStrand>())
    return detail::make_task_strand_over(strand->get_inner_executor());
  return asio::make_strand(ex);
}

Executor without_task_strand(const Executor& ex) {
  if (const auto* strand = ex.target<detail::IoTaskStrand>()) return strand->get_inner_executor();
  return ex;
}

JoinHandle spawn(Executor ex, Task<void> task) {
  return JoinHandle(detail::start_task(std::move(ex), std::move(task), nullptr));
}

void JoinHandle::abort() {
  if (state_) detail::abort_task(state_);
}

bool JoinHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->m);
  return state_->finished;
}

Task<void> JoinHandle::join() {
  auto t = state_;
  if (!t) co_return;
  for (;;) {
    {
      std::lock_guard lk(t->m);
      if (t->finished) co_return;
    }
    co_await detail::park(t->m, t->joiners, [&] { return !t->finished; });
  }
}

}  // namespace rt
