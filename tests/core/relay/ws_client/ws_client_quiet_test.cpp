// A connection without any traffic for longer than the client's 60-second read limit, on the real
// clock: the client neither drops it nor logs anything.
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

TEST(WsClientQuiet, AQuietConnectionStaysOpenPastTheReadLimit) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, spdlog::level::info, "L2 WS connected, subscribed to ABAT"));
  capture.clear();

  std::this_thread::sleep_for(62s);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(relay.ended_connections(), 0u);
  EXPECT_EQ(relay.tcp_accepts(), 1u);

  relay.send_binary(record(1, depth_at(5)));
  auto d = s.next(*s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 5);
}

}  // namespace
}  // namespace quillon::testing
