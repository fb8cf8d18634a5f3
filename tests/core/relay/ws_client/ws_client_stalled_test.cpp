// A relay that takes the TCP connection and never speaks TLS: the attempt is given up after its
// limit and retried after the pause, both shortened, measured on the real clock
// (ws_client_timings_test.cpp measures the real 30 and 5 seconds).
#include "silent_tcp.hpp"
#include "ws_session.hpp"

#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

TEST(WsClientStalled, ATlsHandshakeThatNeverEndsIsGivenUpAtTheConnectLimitAndRetried) {
  auto timings = short_pause();
  timings.connect_limit = 500ms;
  const WsClientTimingsFor shortened(timings);
  qlog::Capture capture;
  SilentTcp relay;
  WsSession s;
  const auto started = std::chrono::steady_clock::now();
  s.start("wss://127.0.0.1:" + std::to_string(relay.port()) + "/api/ws/l2?api_key=s3cret");
  ASSERT_TRUE(eventually([&] { return relay.accepts().size() == 1; }));
  const std::string failed = "L2 WS connect failed (wss://127.0.0.1:" + std::to_string(relay.port()) +
                             "/api/ws/l2?api_key=***): connection attempt timed out after 500 ms";
  ASSERT_TRUE(eventually([&] { return capture.contains(warn, kTarget, failed); }, 60s)) << "no time limit";
  EXPECT_TRUE(logged(capture, info, reconnect_line(timings.reconnect_pause)));
  ASSERT_TRUE(eventually([&] { return relay.accepts().size() == 2; }, 60s)) << "no new attempt";
  const auto times = relay.accepts();
  EXPECT_GE(times[1] - started, timings.connect_limit + timings.reconnect_pause) << "the limit, then the pause";
  EXPECT_LT(times[1] - started, 90s);
  EXPECT_FALSE(capture.any_contains("s3cret"));
  s.stop();
  ASSERT_TRUE(s.finished());
}

}  // namespace
}  // namespace quillon::testing
