// A relay that stops reading while it floods the client with keep-alives, on the real clock: the
// client's answer that has made no progress for 60 seconds ends the connection as a read error
// does, and the client reconnects after the pause with the old socket gone.
#include "../../timed_log.hpp"
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;

TEST(WsClientWriteLimit, AWriteHeldUpForSixtySecondsEndsTheConnectionAsAReadErrorDoes) {
  TimedLog log(target);
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::FloodWithoutReading);
  relay.set_flood(FakeWsRelay::Flood::Both);
  WsSession s;
  s.start(relay.url("/l2"));
  const auto connected = log.wait_for(info, "L2 WS connected, subscribed to ABAT", 1, patience);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client_writes_held(relay)) << "the client's writes were never held up";

  const auto failed = log.wait_for(err, "L2 WS error: write timed out after 60 s", 1, 60s + patience);
  ASSERT_TRUE(failed) << "no limit on the held-up write";
  // The write that was held up started after the connection was subscribed.
  EXPECT_GE(failed->at - connected->at, 60s);
  const auto reconnect = log.wait_for(info, "L2 WS disconnected for ABAT, reconnecting in 5s...", 1, patience);
  ASSERT_TRUE(reconnect);
  EXPECT_GE(reconnect->at, failed->at);
  ASSERT_TRUE(relay.wait_for_ended(1));

  // The pause, then a new connection; the old socket has gone.
  ASSERT_TRUE(relay.wait_for_connections(2));
  EXPECT_GE(relay.accept_times().at(1) - reconnect->at, 5s);
  EXPECT_TRUE(eventually([&] { return client_sockets_to(relay.port()) == 1; }));
  EXPECT_FALSE(s.handle.is_finished());
  EXPECT_EQ(log.matching(err, "L2 WS error: write timed out after 60 s").size(), 1u);
  s.stop();
  ASSERT_TRUE(s.finished());
}

}  // namespace
}  // namespace quillon::testing
