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

}  // namespace
}  // namespace quillon::testing
