// The 5-second reconnect pause, measured on the real clock.
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

const std::string reconnect_line = "L2 WS disconnected for ABAT, reconnecting in 5s...";

// Never before its 5 s, and then at once; "at once" on a loaded machine running the sanitizer
// builds side by side can take seconds more, so the upper bound only tells a next attempt that
// comes from one that never would.
constexpr auto pause_limit = 25s;
void expect_pause(std::chrono::steady_clock::duration gap) {
  EXPECT_GE(gap, 5s);
  EXPECT_LT(gap, pause_limit);
}
// Long enough for the pause with its margin.
constexpr auto reconnect_wait = pause_limit + patience;

TEST(WsClientReconnect, ReconnectsFiveSecondsAfterTheRelayClosesAndStartsTheSequenceAfresh) {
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
  ASSERT_TRUE(logged(capture, info, reconnect_line));

  ASSERT_TRUE(relay.wait_for_connections(2, reconnect_wait));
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

TEST(WsClientReconnect, RetriesARefusingRelayEveryFiveSeconds) {
  qlog::Capture capture;
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Refuse);
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_tcp_accepts(2, reconnect_wait));
  const auto times = relay.accept_times();
  expect_pause(times.at(1) - times.at(0));
  ASSERT_TRUE(eventually([&] { return capture.count(reconnect_line) == 2; }));
  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.level == warn;
  EXPECT_EQ(warnings, 2u);

  // The next attempt succeeds once the relay accepts again.
  relay.set_handshake(FakeWsRelay::Handshake::Accept);
  ASSERT_TRUE(relay.wait_for_connections(1, reconnect_wait));
  EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
}

TEST(WsClientReconnect, AFailedSubscribeSendReconnectsWithoutTheDisconnectLine) {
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
  ASSERT_TRUE(relay.wait_for_connections(2, reconnect_wait));
  const auto times = relay.accept_times();
  expect_pause(times.at(1) - times.at(0));
  EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to " + symbol));
  for (const auto& line : capture.lines()) EXPECT_FALSE(line.message.starts_with("L2 WS disconnected for"));
}

}  // namespace
}  // namespace quillon::testing
