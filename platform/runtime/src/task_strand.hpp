#pragma once
// The strand every task of the runtime runs on. It gives Asio's strand guarantee (its handlers run
// one at a time, in the order they were queued) but differs in how it hands work on:
//
// - Work queued on the strand while it runs (a task waking another task of the same strand, a
//   completion posted to it, the resumption of a task that raced its own waits) runs in the same
//   turn, instead of sending the strand once more through the shared queue.
// - A turn scheduled from a worker (and one that comes back because its budget is spent) is the
//   continuation of that worker's work, not new work for the pool.
//
// Asio's own strand sends itself through the shared queue as new work after every turn that left
// something behind, and on a pool of workers each such post wakes a sleeping worker, which mostly
// finds nothing to do: with a busy feed that is one wake-up per record.
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/prefer.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace rt::detail {

// One unit of work queued on a strand.
struct StrandOp {
  StrandOp* next = nullptr;
  virtual ~StrandOp() = default;
  // Frees the op, then runs what it held.
  virtual void run() = 0;
};

template <class F>
struct StrandFn final : StrandOp {
  explicit StrandFn(F fn) : f(std::move(fn)) {}
  void run() override {
    F g(std::move(f));
    delete this;
    g();
  }
  F f;
};

struct LiveStrands;

// The queue and the state of one strand, shared by every copy of its executors.
class StrandCore : public std::enable_shared_from_this<StrandCore> {
 public:
  explicit StrandCore(boost::asio::io_context& io);
  ~StrandCore();
  StrandCore(const StrandCore&) = delete;
  StrandCore& operator=(const StrandCore&) = delete;

  bool running_in_this_thread() const noexcept;
  // Queues `op`; schedules a turn when none is scheduled or running.
  void enqueue(StrandOp* op);
  // Drops what is queued, without running it (the io_context is being destroyed).
  void shut_down() noexcept;

  StrandCore* prev_live = nullptr;
  StrandCore* next_live = nullptr;

 private:
  struct Turn;
  void schedule();
  void run_turn();

  boost::asio::io_context& io_;
  std::shared_ptr<LiveStrands> live_;
  std::mutex m_;
  StrandOp* head_ = nullptr;
  StrandOp* tail_ = nullptr;
  // A turn is queued on the io_context or running: nobody else schedules one.
  bool scheduled_ = false;
  bool shut_ = false;
};

template <class Inner>
class TaskStrand {
 public:
  TaskStrand(Inner inner, std::shared_ptr<StrandCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  const Inner& get_inner_executor() const noexcept { return inner_; }
  bool running_in_this_thread() const noexcept { return core_->running_in_this_thread(); }

  template <class Property>
  auto query(const Property& p) const
      -> std::enable_if_t<boost::asio::can_query<const Inner&, Property>::value,
                          typename boost::asio::query_result<const Inner&, Property>::type> {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<boost::asio::can_require<const Inner&, Property>::value,
                          TaskStrand<std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>>> {
    return {boost::asio::require(inner_, p), core_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<boost::asio::can_prefer<const Inner&, Property>::value,
                          TaskStrand<std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>>> {
    return {boost::asio::prefer(inner_, p), core_};
  }

  template <class F>
  void execute(F&& f) const {
    namespace ex = boost::asio::execution;
    using Fn = std::decay_t<F>;
    if (boost::asio::query(inner_, ex::blocking) != ex::blocking.never && core_->running_in_this_thread()) {
      Fn g(std::forward<F>(f));
      g();
      return;
    }
    core_->enqueue(new StrandFn<Fn>(Fn(std::forward<F>(f))));
  }

  friend bool operator==(const TaskStrand& a, const TaskStrand& b) noexcept {
    return a.core_ == b.core_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskStrand& a, const TaskStrand& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class TaskStrand;
  Inner inner_;
  std::shared_ptr<StrandCore> core_;
};

using IoTaskStrand = TaskStrand<boost::asio::io_context::executor_type>;

// A new strand over the io_context of `io`.
IoTaskStrand make_task_strand_over(const boost::asio::io_context::executor_type& io);

}  // namespace rt::detail
