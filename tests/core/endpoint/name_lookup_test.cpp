// The name lookup against a stand-in for a hanging system resolver (a DNS outage): how many threads
// it holds, which lookups share an answer, which wait for a thread, and runtimes that end the moment
// their answer is in.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../lookup_stand_in.hpp"
#include "quillon/name_lookup.hpp"
#include "rt/task.hpp"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
using name_lookup::kMaxLookups;
using name_lookup::Sockets;

constexpr std::chrono::milliseconds kPatience = 30s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t threads_of_the_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool load_is(std::size_t threads, std::size_t queued, std::size_t waiters) {
  return eventually([&] {
    const auto load = lookup::lookup_load();
    return load.threads == threads && load.queued == queued && load.waiters == waiters;
  });
}

std::string load_text() {
  const auto load = lookup::lookup_load();
  return std::to_string(load.threads) + " threads, " + std::to_string(load.queued) + " queued, " +
         std::to_string(load.waiters) + " waiters";
}

// The outcome of one lookup awaited on a task of its own.
struct Awaited {
  std::atomic<bool> done{false};
  name_lookup::Answer answer;
};
rt::Task<void> await_lookup(std::string host, Sockets sockets, std::shared_ptr<Awaited> out) {
  out->answer = co_await name_lookup::look_up(std::move(host), sockets);
  out->done = true;
}
std::shared_ptr<Awaited> start_lookup(rt::Runtime& runtime, std::string host, Sockets sockets = Sockets::datagram) {
  auto out = std::make_shared<Awaited>();
  (void)rt::spawn(runtime.executor(), await_lookup(std::move(host), sockets, out));
  return out;
}

std::string first_address(const Awaited& a) {
  if (!a.done) return "no answer";
  if (a.answer.code != 0) return gai_strerror(a.answer.code);
  return a.answer.addresses.empty() ? "no address" : a.answer.addresses.front().to_string();
}

// A user reconnecting through a DNS outage, the way the clients do: each attempt starts a lookup and
// gives it up unanswered. Every host the same (one relay), or every host another.
struct Outage {
  const char* name;
  bool distinct_hosts;
  std::size_t lookups_asked;
};
class NameLookupOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(NameLookupOutage, HoldsNoMoreThreadsThanTheBound) {
  const Outage& outage = GetParam();
  constexpr int kAttempts = 500;
  ASSERT_TRUE(load_is(0, 0, 0)) << "left by an earlier test: " << load_text();
  StandIn stand_in(answer_of({"192.0.2.7"}), /*open=*/false);
  rt::Runtime single(1);
  const std::size_t before = threads_of_the_process();

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string host = outage.distinct_hosts ? "relay-" + std::to_string(attempt) + ".example" : "relay.example";
    rt::JoinHandle task = rt::spawn(single.executor(), [](std::string host) -> rt::Task<void> {
      (void)co_await name_lookup::look_up(std::move(host), Sockets::datagram);
    }(host));
    ASSERT_TRUE(eventually([] { return lookup::lookup_load().waiters == 1; })) << load_text();
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  }

  // Lookups given up before they got a thread never reach the resolver, and nothing of them stays.
  EXPECT_TRUE(stand_in.started(static_cast<int>(outage.lookups_asked)));
  EXPECT_EQ(stand_in.started_now(), static_cast<int>(outage.lookups_asked));
  EXPECT_TRUE(load_is(outage.lookups_asked, 0, 0)) << load_text();
  EXPECT_TRUE(eventually([&] { return threads_of_the_process() <= before + outage.lookups_asked; }))
      << threads_of_the_process() - before << " threads more than before the outage";

  // Once the resolver answers, every lookup thread ends.
  stand_in.open_gate();
  EXPECT_TRUE(load_is(0, 0, 0)) << load_text();
  EXPECT_TRUE(eventually([&] { return threads_of_the_process() <= before; }))
      << threads_of_the_process() - before << " threads more than before the outage, after it";
}

INSTANTIATE_TEST_SUITE_P(Hosts, NameLookupOutage,
                         ::testing::Values(Outage{"OneRelay", false, 1}, Outage{"EveryAttemptAnother", true, kMaxLookups}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NameLookup, PastTheBoundALookupWaitsForAFreeThread) {
  ASSERT_TRUE(load_is(0, 0, 0)) << load_text();
  StandIn stand_in(answer_of({"192.0.2.7"}), /*open=*/false);
  rt::Runtime runtime(2);
  std::vector<std::shared_ptr<Awaited>> early;
  for (std::size_t i = 0; i < kMaxLookups; ++i) early.push_back(start_lookup(runtime, "relay-" + std::to_string(i) + ".example"));
  ASSERT_TRUE(stand_in.started(kMaxLookups));
  auto late = start_lookup(runtime, "late.example");
  ASSERT_TRUE(load_is(kMaxLookups, 1, kMaxLookups + 1)) << load_text();
  EXPECT_EQ(stand_in.started_now(), static_cast<int>(kMaxLookups)) << "the late lookup did not wait for a thread";

  stand_in.open_gate();
  EXPECT_TRUE(eventually([&] {
    return late->done && std::all_of(early.begin(), early.end(), [](const auto& e) { return e->done.load(); });
  }));
  EXPECT_EQ(first_address(*late), "192.0.2.7");
  for (const auto& e : early) EXPECT_EQ(first_address(*e), "192.0.2.7");
  EXPECT_EQ(stand_in.hosts().back(), "late.example");
  EXPECT_TRUE(load_is(0, 0, 0)) << load_text();
}

// The same host on two runtimes, and the datagram and stream lookups of it (the two stand-ins share
// one gate and one count): one call of the resolver
// per kind, its answer for every waiter, and a waiter that leaves takes the answer from no other.
TEST(NameLookup, ALookupOfAHostUnderWayWaitsForItsAnswer) {
  ASSERT_TRUE(load_is(0, 0, 0)) << load_text();
  StandIn datagram(answer_of({"192.0.2.7"}), /*open=*/false, Sockets::datagram);
  StandIn stream(answer_of({"192.0.2.7"}), /*open=*/false, Sockets::stream);
  rt::Runtime first(1);
  rt::Runtime second(1);
  auto a = start_lookup(first, "relay.example");
  auto b = start_lookup(second, "relay.example");
  auto c = start_lookup(second, "relay.example", Sockets::stream);
  rt::JoinHandle leaving = rt::spawn(first.executor(), []() -> rt::Task<void> {
    (void)co_await name_lookup::look_up("relay.example", Sockets::datagram);
  }());
  ASSERT_TRUE(load_is(2, 0, 4)) << load_text();
  leaving.abort();
  ASSERT_TRUE(load_is(2, 0, 3)) << load_text();
  ASSERT_TRUE(datagram.started(2));
  EXPECT_EQ(datagram.hosts(), (std::vector<std::string>{"relay.example", "relay.example"}));

  datagram.open_gate();
  EXPECT_TRUE(eventually([&] { return a->done && b->done && c->done; }));
  EXPECT_EQ(first_address(*a), "192.0.2.7");
  EXPECT_EQ(first_address(*b), "192.0.2.7");
  EXPECT_EQ(first_address(*c), "192.0.2.7");
  EXPECT_EQ(datagram.started_now(), 2);
}

// Each waiter's runtime may end the moment its answer is in, while the one thread that answered them
// all is still handing it to the others: it must be done with each runtime by then. Two short
// runtimes sharing one lookup per round, each ending right after its answer.
TEST(NameLookup, RuntimesEndingRightAfterASharedAnswerOutliveTheLookupThread) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StandIn stand_in(answer_of({"192.0.2.7"}), /*open=*/false);
    std::optional<rt::Runtime> first(std::in_place, 1);
    std::optional<rt::Runtime> second(std::in_place, 1);
    auto a = start_lookup(*first, "relay.example");
    auto b = start_lookup(*second, "relay.example");
    ASSERT_TRUE(load_is(1, 0, 2)) << load_text();
    stand_in.open_gate();
    ASSERT_TRUE(eventually([&] { return a->done.load(); }));
    first.reset();
    ASSERT_TRUE(eventually([&] { return b->done.load(); }));
    second.reset();
    EXPECT_EQ(first_address(*a), "192.0.2.7");
    EXPECT_EQ(first_address(*b), "192.0.2.7");
  }
}

TEST(NameLookup, TheSystemResolverKeepsFamilyAndScopeForEitherKindOfSocket) {
  for (const auto system : {&lookup::system_lookup, &lookup::system_stream_lookup}) {
    const auto v4 = system("127.0.0.1");
    ASSERT_EQ(v4.code, 0) << gai_strerror(v4.code);
    EXPECT_EQ(v4.addresses.size(), 1u) << "one address per address, not per kind of socket";
    EXPECT_EQ(v4.addresses.front().to_string(), "127.0.0.1");

    const auto scoped = system("fe80::1%lo");
    ASSERT_EQ(scoped.code, 0) << gai_strerror(scoped.code);
    ASSERT_FALSE(scoped.addresses.empty());
    ASSERT_TRUE(scoped.addresses.front().is_v6());
    EXPECT_EQ(scoped.addresses.front().to_v6().scope_id(), if_nametoindex("lo"));
  }
}

}  // namespace
}  // namespace quillon::testing
