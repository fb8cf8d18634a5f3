#include "rt/detail/wait.hpp"

#include "rt/detail/race.hpp"
#include "stored_handler.hpp"
#include "task_strand.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The parked side of a WaitNode; lives in park()'s frame next to the node.
struct Parked {
  std::mutex* m = nullptr;
  WaitList* list = nullptr;
  WaitNode* node = nullptr;
  asio::any_io_executor ex;  // the task's strand, where it resumes
  asio::cancellation_slot slot;
  StoredHandler<error_code, Woken> handler;
  error_code ec;
  Woken how = Woken::retry;
  bool readiness = false;
};

namespace {

// Runs on the task's strand, the only place its cancellation slot may be touched.
struct Resume {
  Parked* p;
  void operator()() const {
    p->slot.clear();
    p->handler.invoke(p->ec, p->how);
  }
};

// Tasks of the runtime run on strands of its io_context. Going to the strand itself rather than
// through the type-erased executor spares the allocations the erased path makes each time. Deferred,
// not posted: a woken task is the continuation of its waker's work, so it runs on the waker's worker
// once that is free (or in the same turn, when the waker runs on the task's own strand) instead of
// waking an idle thread for every handoff.
void post_resume(Parked* p) {
  if (const IoTaskStrand* s = p->ex.target<IoTaskStrand>()) asio::defer(*s, Resume{p});
  else asio::defer(p->ex, Resume{p});
}

struct CancelParked {
  Parked* p;
  void operator()(asio::cancellation_type_t type) const {
    {
      std::lock_guard lk(*p->m);
      if (!p->node->linked) return;  // a waker took it first; its resumption is on the way
      p->list->remove(p->node);
    }
    if (p->readiness && lost_race(type)) p->how = Woken::raced;
    else p->ec = asio::error::operation_aborted;
    // Queued on the strand, never called inline: resuming inside the signal's emit would let the
    // task replace the very slot handler that is running.
    post_resume(p);
  }
};

}  // namespace

Task<Woken> park(std::mutex& m, WaitList& list, Condition blocked, void* payload, bool readiness) {
  WaitNode node;
  node.payload = payload;
  Parked p;
  p.m = &m;
  p.list = &list;
  p.node = &node;
  p.readiness = readiness;
  node.parked = &p;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Woken)>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(m);
        if (!blocked()) {
          lk.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}, Woken::retry); });
          return;
        }
        p.ex = ex;
        p.slot = slot;
        p.handler.store(std::move(handler));
        list.push_back(&node);
        if (slot.is_connected()) slot.template emplace<CancelParked>(CancelParked{&p});
      },
      asio::use_awaitable);
}

void wake(WaitNode* node, Woken how) noexcept {
  Parked* p = node->parked;
  p->ec = {};
  p->how = how;
  post_resume(p);
}

}  // namespace rt::detail
