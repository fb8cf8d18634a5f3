// A connection without any traffic for several of the client's read limits, shortened, on the real
// clock: the client neither drops it nor logs anything (ws_client_timings_test.cpp waits out the
// real 60 seconds once).
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

TEST(WsClientQuiet, AQuietConnectionStaysOpenPastTheReadLimit) {
  auto timings = short_pause();
  timings.read_limit = 300ms;
  const WsClientTimingsFor shortened(timings);
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, spdlog::level::info, "L2 WS connected, subscribed to ABAT"));
  capture.clear();

  // Nothing to wait for: only the time passing is the point.
  std::this_thread::sleep_for(4 * timings.read_limit + 300ms);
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
