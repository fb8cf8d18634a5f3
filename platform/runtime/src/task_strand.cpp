#include "task_strand.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <vector>

namespace rt::detail {

namespace asio = boost::asio;

// Every strand of one io_context, so that destroying the io_context drops what they still hold
// queued (coroutine frames that would otherwise keep their strand, and each other, alive).
struct LiveStrands {
  std::mutex m;
  StrandCore* head = nullptr;
};

namespace {

// Handlers one turn runs at most before the strand lets the worker's other work in.
constexpr int kTurnBudget = 64;

thread_local const StrandCore* current_strand = nullptr;

class StrandRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit StrandRegistry(asio::execution_context& ctx) : service(ctx), live(std::make_shared<LiveStrands>()) {}
  std::shared_ptr<LiveStrands> live;

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<StrandCore>> all;
    {
      std::lock_guard lk(live->m);
      for (StrandCore* s = live->head; s; s = s->next_live)
        if (auto held = s->weak_from_this().lock()) all.push_back(std::move(held));
    }
    // Outside the list's lock: dropping a queued handler may end another strand.
    for (auto& s : all) s->shut_down();
  }
};

asio::execution_context::id StrandRegistry::id;

}  // namespace

struct StrandCore::Turn {
  std::shared_ptr<StrandCore> core;
  void operator()() const { core->run_turn(); }
};

StrandCore::StrandCore(asio::io_context& io) : io_(io) {
  auto live = asio::use_service<StrandRegistry>(io).live;
  std::lock_guard lk(live->m);
  next_live = live->head;
  if (live->head) live->head->prev_live = this;
  live->head = this;
  live_ = std::move(live);
}

StrandCore::~StrandCore() {
  {
    std::lock_guard lk(live_->m);
    if (prev_live) prev_live->next_live = next_live;
    else live_->head = next_live;
    if (next_live) next_live->prev_live = prev_live;
  }
  for (StrandOp* op = head_; op;) {
    StrandOp* next = op->next;
    delete op;
    op = next;
  }
}

bool StrandCore::running_in_this_thread() const noexcept { return current_strand == this; }

void StrandCore::enqueue(StrandOp* op) {
  {
    std::unique_lock lk(m_);
    if (shut_) {
      lk.unlock();
      delete op;
      return;
    }
    if (tail_) tail_->next = op;
    else head_ = op;
    tail_ = op;
    if (scheduled_) return;
    scheduled_ = true;
  }
  schedule();
}

void StrandCore::schedule() {
  // From a worker, a turn is the continuation of that worker's work, whatever the caller asked
  // for (a completion posted by a socket or a timer, the handoff of a record): it runs there once
  // the work at hand is done, and another worker is only woken when work piles up (Asio wakes one
  // whenever it takes work while more is queued). Posted as new work, each turn would wake a
  // worker of its own, who mostly finds nothing left to do. From any other thread it is new work.
  asio::defer(io_.get_executor(), Turn{shared_from_this()});
}

void StrandCore::shut_down() noexcept {
  StrandOp* dropped;
  {
    std::lock_guard lk(m_);
    shut_ = true;
    dropped = std::exchange(head_, nullptr);
    tail_ = nullptr;
  }
  while (dropped) {
    StrandOp* next = dropped->next;
    delete dropped;
    dropped = next;
  }
}

void StrandCore::run_turn() {
  const StrandCore* const outer = current_strand;
  current_strand = this;
  int budget = kTurnBudget;
  bool again = false;
  try {
    for (;;) {
      StrandOp* op;
      {
        std::lock_guard lk(m_);
        op = head_;
        if (!op) {
          // The next enqueue schedules a turn.
          scheduled_ = false;
          break;
        }
        if (budget == 0) {
          // Still scheduled: this strand's next turn follows the work already waiting here.
          again = true;
          break;
        }
        head_ = op->next;
        if (!head_) tail_ = nullptr;
      }
      op->next = nullptr;
      --budget;
      op->run();
    }
  } catch (...) {
    // A handler threw (the worker carries on with other work): what is still queued gets a turn
    // of its own.
    current_strand = outer;
    bool more;
    {
      std::lock_guard lk(m_);
      more = head_ != nullptr;
      if (!more) scheduled_ = false;
    }
    if (more) schedule();
    throw;
  }
  current_strand = outer;
  if (again) schedule();
}

IoTaskStrand make_task_strand_over(const asio::io_context::executor_type& io) {
  return IoTaskStrand(io, std::make_shared<StrandCore>(asio::query(io, asio::execution::context)));
}

}  // namespace rt::detail
