#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log/log.hpp"
#include "quillon/channels.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "test_support/l2_records.hpp"

namespace {

using namespace quillon;
using K = L2Message;
using DispatchFn = rt::Task<DispatchOutcome> (*)(L2Message, FeedSenders&);

// One session's channels: the receiving ends stay here, the sending ends go to dispatch.
struct Feed : FeedReceivers {
  FeedSenders senders;

  // Records waiting in every channel, for "nothing else was sent".
  std::size_t waiting() {
    std::size_t n = 0;
    while (depth.try_recv()) ++n;
    while (trades.try_recv()) ++n;
    while (volume.try_recv()) ++n;
    while (company.try_recv()) ++n;
    while (depth_status.try_recv()) ++n;
    while (luld.try_recv()) ++n;
    return n;
  }
};

Feed make_feed(std::size_t depth_capacity = 64) {
  FeedChannels channels = FeedChannels::create(depth_capacity);
  return Feed{{std::move(channels.receivers)}, std::move(channels.senders)};
}

struct Client {
  const char* name;
  DispatchFn dispatch;
};
const Client kClients[] = {{"quic", &quic_client::dispatch_l2_message}, {"ws", &ws_client::dispatch_l2_message}};

class Dispatch : public ::testing::Test {
 protected:
  DispatchOutcome run(const Client& c, L2Message m, Feed& f) {
    return rt::block_on(runtime.executor(), c.dispatch(std::move(m), f.senders));
  }
  rt::Runtime runtime{2};
};

// Every channel of a session holds its own bound: with nobody reading, that many sends go through
// and the next one waits; what was sent comes out of the matching receiver, in order. Value i of a
// channel carries i in one of its fields, which `number` reads back.
TEST(FeedChannels, EachChannelHoldsItsSessionBoundAndLinksItsOwnEnds) {
  rt::Runtime runtime{1};
  const auto holds = [&](const char* name, auto& tx, auto& rx, std::size_t bound, auto value_of, auto number) {
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < bound; ++i) ASSERT_TRUE(rt::block_on(runtime.executor(), tx.send(value_of(i))));
    // Full: the send waits for room that never comes, until the time-out cancels it.
    EXPECT_FALSE(rt::block_on(runtime.executor(), rt::timeout(std::chrono::milliseconds(20), tx.send(value_of(bound)))))
        << "a send past the bound went through";
    for (std::size_t i = 0; i < bound; ++i) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(number(*got), i);
    }
    EXPECT_FALSE(rx.try_recv());
  };
  const auto depth = [](std::size_t i) {
    return DepthUpdate{static_cast<std::int32_t>(i), DepthOperation::Insert, BookSide::Bid, 1.0, 1, ""};
  };
  const auto depth_number = [](const DepthUpdate& u) { return static_cast<std::size_t>(u.position); };
  const auto trade = [](std::size_t i) { return TradeUpdate{"t", 1.0, static_cast<std::int64_t>(i), ""}; };
  const auto trade_number = [](const TradeUpdate& u) { return static_cast<std::size_t>(u.size); };

  FeedChannels c = FeedChannels::create();
  holds("depth", c.senders.depth, c.receivers.depth, kDepthCapacity, depth, depth_number);
  holds("trades", c.senders.trades, c.receivers.trades, kTradesCapacity, trade, trade_number);
  holds(
      "volume", c.senders.volume, c.receivers.volume, kVolumeCapacity,
      [](std::size_t i) { return RtVolumeUpdate{static_cast<double>(i), 1.0}; },
      [](const RtVolumeUpdate& u) { return static_cast<std::size_t>(u.total_volume); });
  holds(
      "company", c.senders.company, c.receivers.company, kCompanyCapacity,
      [](std::size_t i) { return CompanyInfo{CompanyDetails{std::to_string(i), "", ""}}; },
      [](const CompanyInfo& u) { return static_cast<std::size_t>(std::stoul(u.value().long_name)); });
  holds(
      "depth status", c.senders.depth_status, c.receivers.depth_status, kDepthStatusCapacity,
      [](std::size_t i) { return std::to_string(i); },
      [](const std::string& u) { return static_cast<std::size_t>(std::stoul(u)); });
  holds(
      "luld", c.senders.luld, c.receivers.luld, kLuldCapacity,
      [](std::size_t i) { return LuldUpdate{static_cast<double>(i), 1.0}; },
      [](const LuldUpdate& u) { return static_cast<std::size_t>(u.limit_up); });
  holds(
      "control", c.control_tx, c.control_rx, kControlCapacity,
      [](std::size_t i) { return ControlCommand::set_depth(static_cast<std::int32_t>(i)); },
      [](const ControlCommand& u) { return static_cast<std::size_t>(u.depth); });

  // The depth bound alone can be set.
  FeedChannels one = FeedChannels::create(1);
  holds("depth of one", one.senders.depth, one.receivers.depth, 1, depth, depth_number);
  holds("trades beside it", one.senders.trades, one.receivers.trades, kTradesCapacity, trade, trade_number);
}

TEST_F(Dispatch, EachKindReachesItsOwnChannelWithItsValues) {
  struct Case {
    const char* name;
    L2Message message;
    std::function<void(Feed&)> check;  // takes the one expected record
  };
  const std::vector<Case> cases = {
      {"depth, for another symbol than the session's", K{K::Depth{"ZZZZ", 3, 0, "bid", 3.25, 500, "NSDQ"}},
       [](Feed& f) {
         auto u = f.depth.try_recv();
         ASSERT_TRUE(u);
         EXPECT_EQ(u->position, 3);
         EXPECT_EQ(u->operation, DepthOperation::Insert);
         EXPECT_EQ(u->side, BookSide::Bid);
         EXPECT_EQ(u->price, 3.25);
         EXPECT_EQ(u->size, 500);
         EXPECT_EQ(u->exchange, "NSDQ");
       }},
      {"trade", K{K::Trade{"ABAT", "14:30:05.123", 3.26, 200, "ARCA"}},
       [](Feed& f) {
         auto u = f.trades.try_recv();
         ASSERT_TRUE(u);
         EXPECT_EQ(u->time, "14:30:05.123");
         EXPECT_EQ(u->price, 3.26);
         EXPECT_EQ(u->size, 200);
         EXPECT_EQ(u->exchange, "ARCA");
       }},
      {"rt_volume, values unchanged even when not above zero", K{K::RtVolume{"ABAT", 0.0, -12.5}},
       [](Feed& f) {
         auto u = f.volume.try_recv();
         ASSERT_TRUE(u);
         EXPECT_EQ(u->total_volume, 0.0);
         EXPECT_EQ(u->vwap, -12.5);
       }},
      {"contract_info", K{K::ContractInfo{"ABAT", "Abat Holdings Inc", "Industrial", "Metals"}},
       [](Feed& f) {
         auto u = f.company.try_recv();
         ASSERT_TRUE(u);
         ASSERT_TRUE(u->has_value());
         EXPECT_EQ((*u)->long_name, "Abat Holdings Inc");
         EXPECT_EQ((*u)->industry, "Industrial");
         EXPECT_EQ((*u)->category, "Metals");
       }},
      {"depth_status", K{K::DepthStatus{"ABAT", "Depth data delayed"}},
       [](Feed& f) { EXPECT_EQ(f.depth_status.try_recv(), "Depth data delayed"); }},
      {"luld, indicator dropped", K{K::Luld{"ABAT", 3.58, 2.93, std::string("A")}},
       [](Feed& f) {
         auto u = f.luld.try_recv();
         ASSERT_TRUE(u);
         EXPECT_EQ(u->limit_up, 3.58);
         EXPECT_EQ(u->limit_down, 2.93);
       }},
  };
  for (const auto& client : kClients) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + c.name);
      Feed f = make_feed();
      EXPECT_EQ(run(client, c.message, f), DispatchOutcome::Delivered);
      c.check(f);
      EXPECT_EQ(f.waiting(), 0u);
    }
  }
}

TEST_F(Dispatch, DepthOperationAndSideAreMappedFromTheRelayValues) {
  struct Case {
    std::int32_t operation;
    const char* side;
    DepthOperation want_operation;
    BookSide want_side;
  };
  const Case cases[] = {
      {0, "bid", DepthOperation::Insert, BookSide::Bid},  {1, "bid", DepthOperation::Update, BookSide::Bid},
      {2, "ask", DepthOperation::Delete, BookSide::Ask},  {7, "BID", DepthOperation::Update, BookSide::Ask},
      {-1, "Bid", DepthOperation::Update, BookSide::Ask}, {1, "", DepthOperation::Update, BookSide::Ask},
      {0, "bids", DepthOperation::Insert, BookSide::Ask},
  };
  for (const auto& client : kClients) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + std::to_string(c.operation) + " " + c.side);
      Feed f = make_feed();
      ASSERT_EQ(run(client, K{K::Depth{"ABAT", 0, c.operation, c.side, 1.0, 1, ""}}, f), DispatchOutcome::Delivered);
      auto u = f.depth.try_recv();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->operation, c.want_operation);
      EXPECT_EQ(u->side, c.want_side);
    }
  }
}

TEST_F(Dispatch, ASnapshotIsReplayedBidsFirstAsInsertsOnEachEntrysOwnSide) {
  K::Snapshot s{"ABAT",
                {{0, "bid", 3.25, 500, "NSDQ"}, {1, "ask", 3.24, 0, ""}, {2, "bid", 3.23, 100, "ARCA"}},
                {{0, "ask", 3.26, 300, "EDGX"}, {1, "bid", 3.27, 400, ""}}};
  struct Want {
    std::int32_t position;
    BookSide side;
    double price;
    std::int64_t size;
    const char* exchange;
  };
  const Want want[] = {{0, BookSide::Bid, 3.25, 500, "NSDQ"},
                       {1, BookSide::Ask, 3.24, 0, ""},
                       {2, BookSide::Bid, 3.23, 100, "ARCA"},
                       {0, BookSide::Ask, 3.26, 300, "EDGX"},
                       {1, BookSide::Bid, 3.27, 400, ""}};
  for (const auto& client : kClients) {
    SCOPED_TRACE(client.name);
    Feed f = make_feed();
    ASSERT_EQ(run(client, K{s}, f), DispatchOutcome::Delivered);
    for (const auto& w : want) {
      auto u = f.depth.try_recv();
      ASSERT_TRUE(u);
      EXPECT_EQ(u->operation, DepthOperation::Insert);
      EXPECT_EQ(u->position, w.position);
      EXPECT_EQ(u->side, w.side);
      EXPECT_EQ(u->price, w.price);
      EXPECT_EQ(u->size, w.size);
      EXPECT_EQ(u->exchange, w.exchange);
    }
    EXPECT_EQ(f.waiting(), 0u);
  }
}

TEST_F(Dispatch, AGonePumpStopsTheFeedOnlyForDepthTradesAndVolume) {
  struct Case {
    L2Message message;
    std::function<void(Feed&)> drop_pump;
    DispatchOutcome want;
  };
  const std::vector<Case> cases = {
      {test_records::typical_depth(), [](Feed& f) { auto gone = std::move(f.depth); }, DispatchOutcome::ReceiverGone},
      {K{K::Trade{"ABAT", "t", 1, 1, ""}}, [](Feed& f) { auto gone = std::move(f.trades); },
       DispatchOutcome::ReceiverGone},
      {K{K::RtVolume{"ABAT", 1, 1}}, [](Feed& f) { auto gone = std::move(f.volume); }, DispatchOutcome::ReceiverGone},
      {K{K::ContractInfo{"ABAT", "a", "b", "c"}}, [](Feed& f) { auto gone = std::move(f.company); },
       DispatchOutcome::Delivered},
      {K{K::DepthStatus{"ABAT", "m"}}, [](Feed& f) { auto gone = std::move(f.depth_status); },
       DispatchOutcome::Delivered},
      {K{K::Luld{"ABAT", 2, 1, {}}}, [](Feed& f) { auto gone = std::move(f.luld); }, DispatchOutcome::Delivered},
      {test_records::snapshot_of(3), [](Feed& f) { auto gone = std::move(f.depth); }, DispatchOutcome::Delivered},
  };
  for (const auto& client : kClients) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(client.name) + ": " + std::string(test_records::kind_name(c.message)));
      Feed f = make_feed();
      c.drop_pump(f);
      EXPECT_EQ(run(client, c.message, f), c.want);
    }
  }
}

// Every send waits for room: through a channel of one slot, a consumer on another thread gets
// every record in order.
TEST_F(Dispatch, AFullChannelMakesDispatchWaitAndLosesNothing) {
  for (const auto& client : kClients) {
    SCOPED_TRACE(client.name);
    Feed f = make_feed(1);
    constexpr int kRecords = 300;
    constexpr int kSnapshotRows = 2 * 20;
    std::vector<std::int64_t> sizes;
    auto consumer = rt::spawn(runtime.executor(),
                              [](rt::Receiver<DepthUpdate> rx, std::vector<std::int64_t>& out) -> rt::Task<void> {
                                while (auto u = co_await rx.recv()) out.push_back(u->size);
                              }(std::move(f.depth), sizes));
    auto producer = [](DispatchFn dispatch, FeedSenders& s) -> rt::Task<bool> {
      // Messages are named locals: g++ 12 destroys an aggregate temporary inside co_await twice.
      for (int k = 0; k < kRecords; ++k) {
        L2Message m{K::Depth{"ABAT", 0, 1, "bid", 1.0, k, ""}};
        if (co_await dispatch(std::move(m), s) != DispatchOutcome::Delivered) co_return false;
      }
      L2Message snapshot = test_records::snapshot_of(kSnapshotRows / 2);
      co_return co_await dispatch(std::move(snapshot), s) == DispatchOutcome::Delivered;
    };
    EXPECT_TRUE(rt::block_on(runtime.executor(), producer(client.dispatch, f.senders)));
    { auto done = std::move(f.senders.depth); }  // the last sender: the consumer sees the end
    rt::block_on(runtime.executor(), consumer.join());
    ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kRecords + kSnapshotRows));
    for (int k = 0; k < kRecords; ++k) EXPECT_EQ(sizes[k], k);
  }
}

// A depth pump that goes while a snapshot waits for room ends the replay; dispatch still answers
// delivered and does not hang.
TEST_F(Dispatch, ASnapshotWaitingForRoomEndsWhenTheDepthPumpGoes) {
  for (const auto& client : kClients) {
    SCOPED_TRACE(client.name);
    Feed f = make_feed(1);
    auto outcome = std::make_shared<std::optional<DispatchOutcome>>();
    auto task = rt::spawn(runtime.executor(), [](DispatchFn d, FeedSenders& s, auto out) -> rt::Task<void> {
      L2Message snapshot = test_records::snapshot_of(50);
      *out = co_await d(std::move(snapshot), s);
    }(client.dispatch, f.senders, outcome));
    rt::block_on(runtime.executor(), [](rt::Receiver<DepthUpdate>& rx) -> rt::Task<void> {
      co_await rx.recv();  // the replay is under way and soon blocked on the full slot
      rx.close();
    }(f.depth));
    rt::block_on(runtime.executor(), task.join());
    EXPECT_EQ(*outcome, DispatchOutcome::Delivered);
  }
}

struct Tracker {
  const char* name;
  void (*track)(std::uint64_t, std::uint64_t&);
  const char* target;
  const char* text;  // the warning with its three numbers in place of {}
};
const Tracker kTrackers[] = {
    {"quic", &quic_client::track_sequence, "quillon::quic_client",
     "L2 QUIC seq gap: {} messages missed (last={}, got={})"},
    {"ws", &ws_client::track_sequence, "quillon::ws_client", "L2 seq gap: {} messages missed (last={}, got={})"},
};

std::string warning(const Tracker& t, std::uint64_t missed, std::uint64_t last, std::uint64_t got) {
  std::string s = t.text;
  for (auto v : {missed, last, got}) s.replace(s.find("{}"), 2, std::to_string(v));
  return s;
}

TEST(TrackSequence, WarnsOnGapsOnlyAndAlwaysMovesToTheNewNumber) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Gap {
    std::uint64_t missed, last, got;
  };
  struct Case {
    const char* name;
    std::uint64_t start;  // last seen before the first record
    std::vector<std::uint64_t> seqs;
    std::vector<Gap> warnings;
  };
  const std::vector<Case> cases = {
      {"5, 6, 9", 0, {5, 6, 9}, {{2, 6, 9}}},
      {"the first record of a connection never warns", 0, {1000}, {}},
      {"smaller and repeated numbers move back silently", 0, {12, 10, 11, 11}, {}},
      {"a record numbered 0 leaves the next unchecked", 0, {3, 0, 50}, {}},
      {"one missed", 0, {1, 3}, {{1, 1, 3}}},
      {"several gaps", 0, {1, 3, 4, 10}, {{1, 1, 3}, {5, 4, 10}}},
      {"no gap after the top of the range", kMax, {5}, {}},
      {"a gap up to the top of the range", kMax - 3, {kMax}, {{2, kMax - 3, kMax}}},
  };
  for (const auto& t : kTrackers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      qlog::Capture capture;
      std::uint64_t last = c.start;
      for (auto s : c.seqs) t.track(s, last);
      EXPECT_EQ(last, c.seqs.back());
      std::vector<std::string> want;
      for (const auto& g : c.warnings) want.push_back(warning(t, g.missed, g.last, g.got));
      std::vector<std::string> got;
      for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_EQ(line.target, t.target);
        got.push_back(line.message);
      }
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace

// ---- what a relay client says on the depth-status channel while it has no connection ----

namespace outage {

using quillon::OutageKind;
using quillon::RelayOutage;

L2Message depth_row() { return L2Message{K::Depth{"ABAT", 0, 0, "bid", 3.25, 100, "NSDQ"}}; }
L2Message status(std::string text) { return L2Message{K::DepthStatus{"ABAT", std::move(text)}}; }

TEST(RelayOutage, OneTextPerOutageThenOnlyWhenTheReasonChanges) {
  RelayOutage o;
  EXPECT_EQ(o.before_record(depth_row()), std::nullopt) << "no outage: nothing to hand back";
  EXPECT_EQ(o.failed(OutageKind::Lost, "timed out"), "Relay connection lost (timed out); reconnecting");
  EXPECT_EQ(o.failed(OutageKind::Lost, "timed out"), std::nullopt);
  EXPECT_EQ(o.failed(OutageKind::Unreachable, "DNS resolution failed"),
            "Relay unreachable (DNS resolution failed); retrying");
  EXPECT_EQ(o.failed(OutageKind::Unreachable, "DNS resolution failed"), std::nullopt);
  EXPECT_EQ(o.failed(OutageKind::Refused, "HTTP 403"), "Relay refused the connection (HTTP 403); retrying");
  // The relay never said anything: the bar is hidden again, once.
  EXPECT_EQ(o.before_record(depth_row()), std::string());
  EXPECT_EQ(o.before_record(depth_row()), std::nullopt);
  // A new outage starts with its text again, even the same one as the last outage's.
  EXPECT_EQ(o.failed(OutageKind::Refused, "HTTP 403"), "Relay refused the connection (HTTP 403); retrying");
}

TEST(RelayOutage, TheRelaysOwnLastStatusComesBackAndAStatusRecordNeedsNoHelp) {
  RelayOutage o;
  EXPECT_EQ(o.before_record(status("Depth delayed")), std::nullopt);
  ASSERT_TRUE(o.failed(OutageKind::Lost, "closed by the relay"));
  EXPECT_EQ(o.before_record(depth_row()), std::string("Depth delayed"));
  ASSERT_TRUE(o.failed(OutageKind::Lost, "closed by the relay"));
  // The first record of the new connection is a status itself: its own dispatch shows it.
  EXPECT_EQ(o.before_record(status("")), std::nullopt);
  EXPECT_FALSE(o.showing());
  EXPECT_EQ(o.before_record(depth_row()), std::nullopt);
  ASSERT_TRUE(o.failed(OutageKind::Lost, "closed by the relay"));
  EXPECT_EQ(o.before_record(depth_row()), std::string()) << "the relay's last status was the empty one";
}

TEST(RelayOutage, AnOwnStatusWaitsForRoomAndEndsWithTheShutdownWatch) {
  rt::Runtime runtime{1};
  auto [tx, rx] = rt::channel<std::string>(1);
  auto [stop_tx, stop_rx] = rt::watch(false);
  rt::block_on(runtime.executor(), quillon::send_own_status(tx, "first", stop_rx));
  // The channel is full: the next text waits, a change to false does not end it, true does.
  auto waiting = rt::spawn(runtime.executor(), quillon::send_own_status(tx, "second", stop_rx));
  stop_tx.send(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting.is_finished());
  stop_tx.send(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting.is_finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("first"));
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the text cut short by the stop was not queued";
  // Once the watch says stop nothing more is sent.
  rt::block_on(runtime.executor(), quillon::send_own_status(tx, "third", stop_rx));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Runs what the worker was handed up to its waits: a few round trips through a one-worker runtime.
void settle(rt::Runtime& runtime) {
  for (int i = 0; i < 4; ++i) rt::block_on(runtime.executor(), []() -> rt::Task<void> { co_return; }());
}

TEST(RelayOutage, AnOwnStatusThatGotRoomLeavesTheShutdownWatchAsItWas) {
  rt::Runtime runtime{1};
  auto [tx, rx] = rt::channel<std::string>(1);
  auto [stop_tx, stop_rx] = rt::watch(false);
  ASSERT_EQ(tx.try_send("queued"), std::nullopt);
  auto waiting = rt::spawn(runtime.executor(), quillon::send_own_status(tx, "own", stop_rx));
  settle(runtime);
  ASSERT_FALSE(waiting.is_finished()) << "the channel is full: the text waits for room";
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("queued"));
  rt::block_on(runtime.executor(), waiting.join());
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("own"));

  // The stop comes after the status went out; it must find nobody left waiting for it, and the
  // runtime goes on: the next status sees it.
  stop_tx.send(false);
  stop_tx.send(true);
  settle(runtime);
  ASSERT_EQ(tx.try_send("full again"), std::nullopt);
  rt::block_on(runtime.executor(), quillon::send_own_status(tx, "after the stop", stop_rx));
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("full again"));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(RelayOutage, AnOwnStatusWaitingForRoomEndsWhenTheShutdownSenderGoes) {
  rt::Runtime runtime{1};
  auto [tx, rx] = rt::channel<std::string>(1);
  auto stop = std::make_optional(rt::watch(false));
  rt::WatchReceiver<bool> stop_rx = stop->second;
  ASSERT_EQ(tx.try_send("queued"), std::nullopt);
  auto waiting = rt::spawn(runtime.executor(), quillon::send_own_status(tx, "own", stop_rx));
  settle(runtime);
  ASSERT_FALSE(waiting.is_finished());
  stop.reset();
  rt::block_on(runtime.executor(), waiting.join());
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("queued"));
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the text cut short was not queued";
}

// One record at a time through the shared step, with words of the test's own: each line goes to
// the target passed and says what was passed.
TEST(HandleRecord, SkipsWhatDoesNotDecodeTracksHandsTheBarBackThenDispatches) {
  rt::Runtime runtime{1};
  Feed f = make_feed();
  auto [stop_tx, stop_rx] = rt::watch(false);
  std::uint64_t last_seen = 0;
  RelayOutage o;
  const auto log = qlog::get("test::record");
  const RecordWords words{*log, "Lead", "Undecodable thing"};
  qlog::Capture capture;
  auto feed = [&](std::vector<std::uint8_t> bytes) {
    return rt::block_on(runtime.executor(), handle_record(bytes, RecordFeed{last_seen, o, stop_rx, f.senders}, words));
  };

  EXPECT_TRUE(feed({0xc1})) << "a record that does not decode does not end the feed";
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto undecodable = capture.lines()[0];
  EXPECT_EQ(undecodable.level, spdlog::level::debug);
  EXPECT_EQ(undecodable.target, "test::record");
  EXPECT_TRUE(undecodable.message.starts_with("Undecodable thing: ")) << undecodable.message;
  EXPECT_EQ(last_seen, 0u);
  EXPECT_EQ(f.waiting(), 0u);

  // While the client's own outage text shows, the relay's last status goes out before the record.
  ASSERT_TRUE(o.failed(OutageKind::Lost, "timed out"));
  EXPECT_TRUE(feed(test_records::encode_envelope(5, status("Depth delayed"))));
  ASSERT_TRUE(o.failed(OutageKind::Lost, "timed out"));
  EXPECT_TRUE(feed(test_records::encode_envelope(8, depth_row())));
  EXPECT_EQ(f.depth_status.try_recv(), std::optional<std::string>("Depth delayed"));
  EXPECT_EQ(f.depth_status.try_recv(), std::optional<std::string>("Depth delayed")) << "handed back";
  EXPECT_TRUE(f.depth.try_recv());
  EXPECT_EQ(last_seen, 8u);
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "test::record", "Lead seq gap: 2 messages missed (last=5, got=8)"));
  EXPECT_EQ(f.waiting(), 0u);

  f.depth.close();
  EXPECT_FALSE(feed(test_records::encode_envelope(9, depth_row()))) << "the depth pump is gone";
  EXPECT_EQ(last_seen, 9u);
}

}  // namespace outage

namespace stored_rows {

using namespace quillon;

using Row = std::tuple<std::int32_t, BookSide, DepthOperation>;

std::vector<Row> rows_of(const std::vector<DepthUpdate>& updates) {
  std::vector<Row> out;
  for (const auto& u : updates) out.emplace_back(u.position, u.side, u.operation);
  return out;
}

SnapshotEntry entry(std::int32_t position, const char* side) { return SnapshotEntry{position, side, 1.0, 10, ""}; }

// What the rows record keeps follows the book's rules, and only a new connection's first snapshot
// deletes anything: the earlier connections' rows it does not list on the side each entry names.
TEST(StoredRows, ANewConnectionsFirstSnapshotDeletesOnlyTheEarlierRowsItDoesNotList) {
  StoredRows rows;
  rows.new_connection();
  rows.sent(0, BookSide::Bid, DepthOperation::Insert, 100);
  rows.sent(1, BookSide::Bid, DepthOperation::Update, 100);  // an update stores a row too
  rows.sent(2, BookSide::Bid, DepthOperation::Insert, 100);
  rows.sent(3, BookSide::Bid, DepthOperation::Insert, 100);
  rows.sent(3, BookSide::Bid, DepthOperation::Delete, 100);  // gone again
  rows.sent(4, BookSide::Bid, DepthOperation::Insert, 0);    // size 0 stores nothing
  rows.sent(0, BookSide::Ask, DepthOperation::Insert, 1);
  rows.sent(5, BookSide::Ask, DepthOperation::Insert, 1);
  L2Message::Snapshot small{"ABAT", {entry(0, "bid")}, {}};
  EXPECT_TRUE(rows.stale_before(small).empty()) << "the first connection has none before it";

  rows.new_connection();
  rows.sent(2, BookSide::Bid, DepthOperation::Insert, 7);  // the new connection's own row
  // The ask entry in the bids list lists ask position 5.
  L2Message::Snapshot first{"ABAT", {entry(0, "bid"), entry(5, "ask")}, {}};
  EXPECT_EQ(rows_of(rows.stale_before(first)),
            (std::vector<Row>{{1, BookSide::Bid, DepthOperation::Delete}, {0, BookSide::Ask, DepthOperation::Delete}}));
  EXPECT_TRUE(rows.stale_before(L2Message::Snapshot{}).empty()) << "a second snapshot of the connection";

  // A connection that sends no snapshot deletes nothing; the next one's first snapshot still
  // finds every earlier row not listed.
  rows.new_connection();
  rows.new_connection();
  EXPECT_EQ(rows_of(rows.stale_before(L2Message::Snapshot{})),
            (std::vector<Row>{{0, BookSide::Bid, DepthOperation::Delete},
                              {2, BookSide::Bid, DepthOperation::Delete},
                              {5, BookSide::Ask, DepthOperation::Delete}}));
}

}  // namespace stored_rows
