// A relay that stops reading while it floods the client with keep-alives, on the real clock: the
// client's answer that has made no progress for the write limit (shortened) ends the connection as
// a read error does, and the client reconnects after the pause with the old socket gone
// (ws_client_timings_test.cpp waits out the real 60 seconds once).
#include "../../timed_log.hpp"
#include "ws_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;

TEST(WsClientWriteLimit, AWriteHeldUpForTheLimitEndsTheConnectionAsAReadErrorDoes) {
  auto timings = short_pause();
  // Longer than the second for which client_writes_held must see the write held up.
  timings.write_limit = 5s;
  // The stop at the end waits it out: the relay never answers the client's Close frame.
  timings.close_limit = 300ms;
  const WsClientTimingsFor shortened(timings);
  const std::string timed_out = "L2 WS error: write timed out after 5 s";
  TimedLog log(kTarget);
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::FloodWithoutReading);
  relay.set_flood(FakeWsRelay::Flood::Both);
  WsSession s;
  s.start(relay.url("/l2"));
  const auto connected = log.wait_for(info, "L2 WS connected, subscribed to ABAT", 1, kPatience);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(shrink_client_send_buffer(relay));
  const auto first = local_port(client_fds_to(relay.port()).front());
  ASSERT_TRUE(first);
  ASSERT_TRUE(client_writes_held(relay)) << "the client's writes were never held up";

  const auto failed = log.wait_for(err, timed_out, 1, timings.write_limit + kPatience);
  ASSERT_TRUE(failed) << "no limit on the held-up write";
  // The write that was held up started after the connection was subscribed.
  EXPECT_GE(failed->at - connected->at, timings.write_limit);
  const auto reconnect = log.wait_for(info, reconnect_line(timings.reconnect_pause), 1, kPatience);
  ASSERT_TRUE(reconnect);
  EXPECT_GE(reconnect->at, failed->at);
  // Nothing of the connection is left, in the kernel either.
  EXPECT_TRUE(eventually([&] {
    const auto held = kernel_connections_to(relay.port());
    return std::find(held.begin(), held.end(), *first) == held.end();
  })) << "the connection is left in the kernel";

  // The pause, then a new connection; the old socket has gone.
  ASSERT_TRUE(relay.wait_for_connections(2));
  EXPECT_GE(relay.accept_times().at(1) - reconnect->at, timings.reconnect_pause);
  EXPECT_TRUE(eventually([&] { return client_sockets_to(relay.port()) == 1; }));
  EXPECT_FALSE(s.handle.is_finished());
  EXPECT_EQ(log.matching(err, timed_out).size(), 1u);
  s.stop();
  ASSERT_TRUE(s.finished());
}

}  // namespace
}  // namespace quillon::testing
