// Name lookups of the QUIC URL rules against a stand-in for a slow or failing system resolver, on
// a runtime with a single worker: a lookup that takes seconds must leave that worker to every other
// task, a stop must not wait for the resolver, and the resolver's answer is read as before (its
// error texts, the first address whatever its family).
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../lookup_stand_in.hpp"
#include "quic_session.hpp"
#include "quillon/quic_common.hpp"
#include "rt/task.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::info;

// Another task on the same runtime, counting its turns.
rt::Task<void> tick(std::atomic<int>& ticks) {
  for (;;) {
    co_await rt::sleep(10ms);
    ticks.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string outcome_of(const Result<quic_common::Target>& target) {
  if (!target) return target.error().message();
  return target->address.to_string() + " " + target->server_name;
}

// The QUIC relay client started on a runtime of its own with one worker.
struct SingleWorkerClient {
  rt::Runtime single{1};
  QuicSession s;

  void start(const std::string& url) {
    s.handle = quic_client::subscribe(single.executor(), "ABAT", url, std::string("k3y"), *s.shutdown_rx,
                                      std::move(*s.senders), std::move(*s.commands_rx), false);
    s.senders.reset();
    s.commands_rx.reset();
  }
};

// A runtime may end as soon as the lookup's waiter does, which it does the moment the answer is
// handed over: the thread that handed it must be done with the runtime by then. Many short runtimes
// in a row, each ending right after its one lookup.
TEST(QuicLookup, ARuntimeEndingRightAfterTheAnswerOutlivesTheLookupThread) {
  const StandIn stand_in(answer_of({"192.0.2.7"}), /*open=*/true);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rt::Runtime short_lived(1);
    const auto target = rt::block_on(short_lived.executor(), quic_common::resolve_url("quic://relay.test:4433"));
    ASSERT_EQ(outcome_of(target), "192.0.2.7:4433 relay.test");
  }
}

TEST(QuicLookup, ASlowResolverLeavesTheOnlyWorkerToTheOtherTasks) {
  qlog::Capture capture;
  quic_relay::Options options;
  options.after_subscribe = {quic_relay::Record::datagram(record(1, depth_at(3)))};
  quic_relay::QuicRelay relay(options);
  StandIn stand_in(answer_of({"127.0.0.1"}), /*open=*/false);
  SingleWorkerClient client;
  std::atomic<int> ticks{0};
  auto ticker = rt::spawn(client.single.executor(), tick(ticks));

  client.start("quic://localhost:" + std::to_string(relay.port()));
  ASSERT_TRUE(stand_in.started(1));
  // A second's worth of turns while the client still waits for its lookup.
  const int before = ticks.load();
  EXPECT_TRUE(eventually([&] { return ticks.load() >= before + 100; }))
      << "the other task ran " << ticks.load() - before << " times during the lookup";
  EXPECT_EQ(stand_in.answered(), 0);
  EXPECT_EQ(relay.connection_count(), 0u);

  stand_in.open_gate();
  auto d = client.s.next(*client.s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 3);
  EXPECT_TRUE(logged(capture, info, "L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
  EXPECT_EQ(stand_in.hosts(), std::vector<std::string>{"localhost"});
  ticker.abort();
}

TEST(QuicLookup, AStopEndsAConnectWaitingOnTheResolver) {
  qlog::Capture capture;
  StandIn stand_in(answer_of({"127.0.0.1"}), /*open=*/false);
  SingleWorkerClient client;
  client.start("quic://relay.example:4433");
  ASSERT_TRUE(stand_in.started(1));

  client.s.stop();
  EXPECT_TRUE(client.s.finished());
  EXPECT_EQ(stand_in.answered(), 0) << "the stop waited for the resolver";
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: clean disconnect for ABAT"));
  EXPECT_FALSE(capture.any_contains("L2 QUIC connection error"));
  EXPECT_FALSE(capture.contains(info, kTarget, "L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
}

// The tunnel awaits the lookup without a watch of its own: aborting its task must end the wait.
TEST(QuicLookup, AbortingTheAwaitingTaskEndsTheWait) {
  StandIn stand_in(answer_of({"127.0.0.1"}), /*open=*/false);
  rt::Runtime single(1);
  std::atomic<bool> resumed{false};
  auto task = rt::spawn(single.executor(), [](std::atomic<bool>& resumed) -> rt::Task<void> {
    (void)co_await quic_common::resolve_url("quic://relay.example:4433");
    resumed = true;
  }(resumed));
  ASSERT_TRUE(stand_in.started(1));
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(stand_in.answered(), 0);
  EXPECT_FALSE(resumed.load());
}

TEST(QuicLookup, TheResolversAnswerIsReadAsBefore) {
  struct Case {
    lookup::LookupAnswer answer;
    std::string outcome;
  };
  const Case cases[] = {
      {{EAI_NONAME, {}}, "DNS resolution failed for 'relay.example': Name or service not known"},
      {{EAI_AGAIN, {}}, "DNS resolution failed for 'relay.example': Temporary failure in name resolution"},
      {{EAI_FAIL, {}}, "DNS resolution failed for 'relay.example': Non-recoverable failure in name resolution"},
      {{}, "No addresses found for 'relay.example'"},
      // The first address, whatever its family, with no fallback to the others.
      {answer_of({"::1", "127.0.0.1"}), "[::1]:4433 relay.example"},
      {answer_of({"127.0.0.2", "::1"}), "127.0.0.2:4433 relay.example"},
  };
  rt::Runtime single(1);
  for (const auto& c : cases) {
    StandIn stand_in(c.answer, /*open=*/true);
    auto target = rt::block_on(single.executor(), quic_common::resolve_url("quic://relay.example:4433"));
    EXPECT_EQ(outcome_of(target), c.outcome);
    EXPECT_EQ(stand_in.hosts(), std::vector<std::string>{"relay.example"});
  }

  // Address literals never reach the resolver.
  StandIn failing({EAI_NONAME, {}}, /*open=*/true);
  for (const std::string url : {"quic://127.0.0.1:4433", "quic://[::1]:4433"}) {
    auto target = rt::block_on(single.executor(), quic_common::resolve_url(url));
    EXPECT_TRUE(target.ok()) << url << ": " << outcome_of(target);
  }
  EXPECT_TRUE(failing.hosts().empty());
}

TEST(QuicLookup, TheClientReportsTheResolversErrorAsItIs) {
  StandIn stand_in({EAI_NONAME, {}}, /*open=*/true);
  QuicSession s;
  auto done = s.run_once("quic://relay.example:4433");
  EXPECT_EQ(outcome(done), "DNS resolution failed for 'relay.example': Name or service not known");
}

}  // namespace
}  // namespace quillon::testing
