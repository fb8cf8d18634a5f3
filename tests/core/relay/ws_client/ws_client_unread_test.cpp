// A relay that stops reading its socket and floods the client with keep-alives: the client's
// answers fill both sockets' buffers and its writes are held up. A stop request must still end the
// task at once and leave nothing of the connection behind, wherever the held-up write is: a Pong
// frame inside the reading half, a pong message or the subscribe message of the task itself.
#include "ws_session.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

struct UnreadCase {
  std::string name;
  FakeWsRelay::Transport transport;
  FakeWsRelay::Flood flood;
  // Far more than the two sockets' buffers take: the subscribe message itself is held up.
  bool huge_symbol = false;
};

class WsClientUnreadRelay : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(WsClientUnreadRelay, AStopEndsTheHeldUpWriteAndLeavesNoSocket) {
  const auto& c = GetParam();
  // A relay that never reads never answers the client's Close frame either: were the held-up write
  // not reset at the end of the stop's grace, each stop would wait out the closing handshake's
  // limit, shortened here all the same.
  auto timings = short_pause();
  timings.close_limit = 300ms;
  const WsClientTimingsFor shortened(timings);
  FakeWsRelay relay(c.transport);
  relay.set_handshake(FakeWsRelay::Handshake::FloodWithoutReading);
  relay.set_flood(c.flood);
  const std::string symbol = c.huge_symbol ? std::string(32 * 1024 * 1024, 'A') : "ABAT";
  // Two connections and stops one after the other, as two rounds of Connect and Disconnect.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qlog::Capture capture;
    WsSession s;
    const std::size_t sockets_before = sockets_besides(relay.port());
    s.start(relay.url("/l2"), false, symbol);
    ASSERT_TRUE(relay.wait_for_connections(round));
    ASSERT_TRUE(shrink_client_send_buffer(relay));
    ASSERT_TRUE(client_writes_held(relay)) << "the client's writes were never held up";
    ASSERT_EQ(client_sockets_to(relay.port()), 1u);
    const auto port = client_port_to(relay);
    ASSERT_TRUE(port);

    const auto stopped = std::chrono::steady_clock::now();
    s.stop();
    ASSERT_TRUE(s.finished()) << "the task is still held by a write";
    // Ended within the stop's grace, or at worst the closing handshake's own limit (its Close never
    // comes), plus room for a busy machine; a write left held up by the relay would never end at
    // all.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown signal for " + symbol + ", closing"));
    EXPECT_TRUE(s.closed(*s.depth));

    // The client's socket is closed, the kernel holds nothing more of the connection (an end of
    // stream queued behind bytes the relay never takes would keep it there for minutes), and the
    // process holds no socket more than before the client started.
    EXPECT_TRUE(eventually([&] { return client_sockets_to(relay.port()) == 0; })) << "the client's socket is left";
    EXPECT_TRUE(eventually([&] { return !kernel_holds(*port, relay.port()); }))
        << "the connection from port " << *port << " is left in the kernel:\n"
        << kernel_lines_to(relay.port());
    EXPECT_TRUE(eventually([&] { return sockets_besides(relay.port()) == sockets_before; }))
        << sockets_besides(relay.port()) << " sockets";
    for (const auto& line : capture.lines()) {
      if (line.target != kTarget) continue;
      EXPECT_NE(line.level, err) << line.message.substr(0, 200);
      EXPECT_NE(line.level, warn) << line.message.substr(0, 200);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsClientUnreadRelay,
    ::testing::Values(
        // Pong frames, written by the WebSocket layer inside the reading half.
        UnreadCase{"tls_ping_frames", FakeWsRelay::Transport::Tls, FakeWsRelay::Flood::PingFrames},
        UnreadCase{"plain_ping_frames", FakeWsRelay::Transport::Plain, FakeWsRelay::Flood::PingFrames},
        // Pong messages, written by the task's own loop.
        UnreadCase{"tls_text_pings", FakeWsRelay::Transport::Tls, FakeWsRelay::Flood::TextPings},
        UnreadCase{"plain_text_pings", FakeWsRelay::Transport::Plain, FakeWsRelay::Flood::TextPings},
        UnreadCase{"tls_both", FakeWsRelay::Transport::Tls, FakeWsRelay::Flood::Both},
        // The subscribe message, before the connection is served at all.
        UnreadCase{"tls_subscribe", FakeWsRelay::Transport::Tls, FakeWsRelay::Flood::PingFrames, true},
        UnreadCase{"plain_subscribe", FakeWsRelay::Transport::Plain, FakeWsRelay::Flood::TextPings, true},
        // Nothing unread on the client's side when it closes: only a reset ends the connection at
        // once, since the end of the stream would wait behind bytes that are never taken.
        UnreadCase{"plain_subscribe_to_a_silent_relay", FakeWsRelay::Transport::Plain, FakeWsRelay::Flood::Nothing,
                   true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillon::testing
