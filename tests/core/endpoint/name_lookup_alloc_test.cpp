// A lookup whose registration runs out of memory part of the way through, at every allocation in
// turn: it must leave nothing behind that a later lookup of the same host would join and wait on
// for good (an entry with no thread serving it, a thread counted that never ran, a waiter).
// Allocations fail on the test's own thread only, where the lookup is registered, so the lookup
// threads and the gate they wait at are never touched.
#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../lookup_stand_in.hpp"
#include "quillon/name_lookup.hpp"
#include "rt/task.hpp"

namespace {

// The allocation that many from now on this thread fails; -1 for none.
thread_local long allocations_until_failure = -1;

void* allocate(std::size_t n) {
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
using name_lookup::kMaxLookups;
using name_lookup::Sockets;

constexpr auto kPatience = 30s;

bool load_is(std::size_t threads, std::size_t queued, std::size_t waiters) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const auto load = lookup::lookup_load();
    if (load.threads == threads && load.queued == queued && load.waiters == waiters) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string load_text() {
  const auto load = lookup::lookup_load();
  return std::to_string(load.threads) + " threads, " + std::to_string(load.queued) + " queued, " +
         std::to_string(load.waiters) + " waiters";
}

// One lookup on an event loop of the test's own thread.
struct OneLookup {
  boost::asio::io_context io;
  bool ran_out = false;  // the lookup threw bad_alloc
  bool answered = false;
  name_lookup::Answer answer;

  explicit OneLookup(std::string host) {
    boost::asio::co_spawn(
        io,
        [this, host = std::move(host)]() mutable -> rt::Task<void> {
          try {
            answer = co_await name_lookup::look_up(std::move(host), Sockets::datagram);
            answered = true;
          } catch (const std::bad_alloc&) {
            ran_out = true;
          }
        },
        boost::asio::detached);
  }
  // Runs the lookup as far as it goes without an answer, its `failing`-th allocation failing.
  void start(long failing) {
    allocations_until_failure = failing;
    io.poll();
    allocations_until_failure = -1;
  }
  bool finish() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!ran_out && !answered && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
    return ran_out || answered;
  }
};

struct Registration {
  const char* name;
  // Every lookup thread busy with other hosts first: the lookup waits in the queue for one.
  bool threads_busy;
};
class NameLookupRegistration : public ::testing::TestWithParam<Registration> {};

TEST_P(NameLookupRegistration, AFailedAllocationLeavesNothingALaterLookupWaitsOn) {
  ASSERT_TRUE(load_is(0, 0, 0)) << "left by an earlier test: " << load_text();
  StandIn stand_in(answer_of({"192.0.2.7"}), /*open=*/false);
  rt::Runtime others(1);
  std::vector<rt::JoinHandle> busy;
  if (GetParam().threads_busy) {
    for (std::size_t i = 0; i < kMaxLookups; ++i) {
      busy.push_back(rt::spawn(others.executor(), [](std::string host) -> rt::Task<void> {
        (void)co_await name_lookup::look_up(std::move(host), Sockets::datagram);
      }("busy-" + std::to_string(i) + ".example")));
    }
    ASSERT_TRUE(stand_in.started(kMaxLookups));
  }
  const std::size_t threads = GetParam().threads_busy ? kMaxLookups : 0;
  const std::size_t waiters = GetParam().threads_busy ? kMaxLookups : 0;
  ASSERT_TRUE(load_is(threads, 0, waiters)) << load_text();

  // Fail the first allocation, then the second, and so on, until a lookup gets through whole.
  std::unique_ptr<OneLookup> through;
  long failing = 0;
  for (; failing < 1000 && !through; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " failing");
    auto attempt = std::make_unique<OneLookup>("relay.example");
    attempt->start(failing);
    if (attempt->ran_out) {
      ASSERT_TRUE(load_is(threads, 0, waiters)) << load_text();
      continue;
    }
    if (attempt->answered) {
      // The thread could not be had: the lookup failed, and took nothing with it.
      EXPECT_EQ(attempt->answer.code, EAI_MEMORY);
      ASSERT_TRUE(load_is(threads, 0, waiters)) << load_text();
      continue;
    }
    through = std::move(attempt);
  }
  ASSERT_TRUE(through) << "no lookup got through after " << failing << " failed allocations";
  EXPECT_GT(failing, 3) << "the allocations of the registration were never reached";

  // The lookup that got through has a thread of its own, or a place in the queue, and its answer.
  if (GetParam().threads_busy) {
    EXPECT_TRUE(load_is(kMaxLookups, 1, kMaxLookups + 1)) << load_text();
  } else {
    EXPECT_TRUE(load_is(1, 0, 1)) << load_text();
  }
  stand_in.open_gate();
  ASSERT_TRUE(through->finish()) << "the lookup was never answered: " << load_text();
  ASSERT_TRUE(through->answered);
  EXPECT_EQ(through->answer.code, 0);
  ASSERT_FALSE(through->answer.addresses.empty());
  EXPECT_EQ(through->answer.addresses.front().to_string(), "192.0.2.7");
  for (auto& task : busy) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!task.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(load_is(0, 0, 0)) << load_text();
}

INSTANTIATE_TEST_SUITE_P(Threads, NameLookupRegistration,
                         ::testing::Values(Registration{"Free", false}, Registration{"Busy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::testing
