// The reconnect pause, shortened, measured on the real clock (ws_client_timings_test.cpp measures
// the real 5 seconds).
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

const ws_client::detail::WsClientTimings kTimings = short_pause();
const std::string kReconnectLine = reconnect_line(kTimings.reconnect_pause);

// Never before its pause, and then at once; "at once" on a loaded machine running the sanitizer
// builds side by side can take seconds more, so the upper bound only tells a next attempt that
// comes from one that never would.
constexpr auto kPauseLimit = 25s;
void expect_pause(std::chrono::steady_clock::duration gap,
                  std::chrono::milliseconds pause = kTimings.reconnect_pause) {
  EXPECT_GE(gap, pause);
  EXPECT_LT(gap, kPauseLimit);
}
// Long enough for the pause with its margin.
constexpr auto kReconnectWait = kPauseLimit + kPatience;

TEST(WsClientReconnect, ReconnectsThePauseAfterTheRelayClosesAndStartsTheSequenceAfresh) {
  const WsClientTimingsFor timings(kTimings);
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) relay.send_binary(record(seq, depth_at(0)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.next(*s.depth));
  // Taken before the close: the line that starts the pause is only seen some polls after it is written.
  const auto closed_at = std::chrono::steady_clock::now();
  relay.send_close(1001, "going away");
  ASSERT_TRUE(logged(capture, info, kReconnectLine));

  ASSERT_TRUE(relay.wait_for_connections(2, kReconnectWait));
  expect_pause(relay.accept_times().at(1) - closed_at);
  ASSERT_TRUE(relay.wait_for_texts(2));
  EXPECT_EQ(relay.texts().at(1), R"({"action":"subscribe","symbol":"ABAT"})");
  // The relay can hold the subscribe line a moment before the client has logged it.
  EXPECT_TRUE(eventually([&] { return capture.count("L2 WS connected, subscribed to ABAT") == 2; }));

  // The first record of the new connection is never a gap, whatever the last one saw.
  relay.send_binary(record(1000, depth_at(1)));
  relay.send_binary(record(1001, depth_at(2)));
  ASSERT_TRUE(s.next(*s.depth));
  ASSERT_TRUE(s.next(*s.depth));
  for (const auto& line : capture.lines()) EXPECT_FALSE(line.message.starts_with("L2 seq gap")) << line.message;
}

TEST(WsClientReconnect, RetriesARefusingRelayEveryPause) {
  // Long enough that the lines are counted before a third attempt adds its own.
  auto slower = kTimings;
  slower.reconnect_pause = 1s;
  const WsClientTimingsFor timings(slower);
  qlog::Capture capture;
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Refuse);
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_tcp_accepts(2, kReconnectWait));
  const auto times = relay.accept_times();
  expect_pause(times.at(1) - times.at(0), slower.reconnect_pause);
  const std::string line = reconnect_line(slower.reconnect_pause);
  ASSERT_TRUE(eventually([&] { return capture.count(line) == 2; }));
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == warn;
  EXPECT_EQ(warnings, 2u);

  // The next attempt succeeds once the relay accepts again.
  relay.set_handshake(FakeWsRelay::Handshake::Accept);
  ASSERT_TRUE(relay.wait_for_connections(1, kReconnectWait));
  EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
}

TEST(WsClientReconnect, AFailedSubscribeSendReconnectsWithoutTheDisconnectLine) {
  const WsClientTimingsFor timings(kTimings);
  qlog::Capture capture;
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  relay.set_handshake(FakeWsRelay::Handshake::AcceptThenClose);
  WsSession s;
  // Far more than the socket buffers hold, so the subscribe send is still under way when the
  // closed socket answers with a reset.
  const std::string symbol(8 * 1024 * 1024, 'A');
  s.start(relay.url(), false, symbol);
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : capture.lines()) {
      if (line.level == warn && line.message.starts_with("L2 WS subscribe send failed: ")) return true;
    }
    return false;
  }));
  relay.set_handshake(FakeWsRelay::Handshake::Accept);
  ASSERT_TRUE(relay.wait_for_connections(2, kReconnectWait));
  const auto times = relay.accept_times();
  expect_pause(times.at(1) - times.at(0));
  EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to " + symbol));
  for (const auto& line : capture.lines()) EXPECT_FALSE(line.message.starts_with("L2 WS disconnected for"));
}

// The relay is killed and started again on its port. Its first connection stored rows at 60
// positions a side; the new one knows 10 a side, and its first snapshot is the whole book as it
// knows it: the 50 rows a side that only the dead connection had go, as deletes ahead of the
// snapshot's own rows. Within one connection a snapshot changes only the rows it lists, and a new
// connection that sends no snapshot deletes nothing.
TEST(WsClientReconnect, ARestartedRelaysFirstSnapshotReplacesTheRowsOfTheConnectionsBefore) {
  const WsClientTimingsFor timings(kTimings);
  std::optional<FakeWsRelay> relay(std::in_place);
  const std::uint16_t port = relay->port();
  WsSession s;
  s.start(relay->url());
  ASSERT_TRUE(relay->wait_for_connections(1));
  L2Book book("ABAT");
  const auto apply_until_print = [&](std::int64_t marker) {
    auto updates = s.depth_before_print(marker);
    EXPECT_TRUE(updates) << "print " << marker;
    for (auto& u : updates.value_or(std::vector<DepthUpdate>{})) book.apply_update(std::move(u));
    return updates.value_or(std::vector<DepthUpdate>{});
  };

  relay->send_binaries({record(1, test_records::snapshot_of(60)), record(2, test_records::snapshot_of(5)),
                        record(3, trade_of(1))});
  EXPECT_EQ(apply_until_print(1).size(), 130u);
  EXPECT_EQ(positions(book.bids), positions_up_to(60));
  EXPECT_EQ(positions(book.asks), positions_up_to(60));

  relay.reset();
  relay.emplace(FakeWsRelay::TlsSetup{"", "", port});
  ASSERT_TRUE(relay->wait_for_connections(1, kReconnectWait));
  relay->send_binaries({record(1, test_records::snapshot_of(10)), record(2, trade_of(2))});
  const std::vector<DepthUpdate> second = apply_until_print(2);
  ASSERT_EQ(second.size(), 120u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(second[i].operation, DepthOperation::Delete) << i;
    EXPECT_GE(second[i].position, 10) << i;
  }
  EXPECT_EQ(positions(book.bids), positions_up_to(10));
  EXPECT_EQ(positions(book.asks), positions_up_to(10));

  // Another snapshot on the same connection is a run of inserts again.
  relay->send_binaries({record(3, test_records::snapshot_of(3)), record(4, trade_of(3))});
  EXPECT_EQ(apply_until_print(3).size(), 6u);
  EXPECT_EQ(positions(book.bids), positions_up_to(10));

  // A connection without a snapshot leaves every row; its first snapshot, later, still replaces
  // those of the connections before it, and keeps the rows it stored itself.
  relay.reset();
  relay.emplace(FakeWsRelay::TlsSetup{"", "", port});
  ASSERT_TRUE(relay->wait_for_connections(1, kReconnectWait));
  relay->send_binaries({record(1, depth_at(40)), record(2, trade_of(4))});
  EXPECT_EQ(apply_until_print(4).size(), 1u);
  EXPECT_EQ(book.bids.size(), 11u);
  relay->send_binaries({record(3, test_records::snapshot_of(2)), record(4, trade_of(5))});
  apply_until_print(5);
  EXPECT_EQ(positions(book.bids), (std::vector<std::int32_t>{0, 1, 40}));
  EXPECT_EQ(positions(book.asks), positions_up_to(2));
}

}  // namespace
}  // namespace quillon::testing
