// The shared connection under a quiet tunnel session, and with no session left, against a relay
// that offers a short idle time-out (the shorter side's is the one in force).
#include <gtest/gtest.h>

#include "tunnel_bed.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::debug;

constexpr auto kIdle = std::chrono::seconds(2);

TEST(TunnelKeepAlive, QuietSessionKeepsTheConnectionAndWithoutSessionsItEndsAtTheIdleTimeOut) {
  qlog::Capture capture;
  auto options = tunnel_relay();
  options.idle_timeout = kIdle;
  Bed bed(options);

  auto quiet = bed.client();
  ASSERT_TRUE(quiet);
  ASSERT_EQ(quiet->echo("before"), "before");
  // Three idle time-outs without a byte either way; the wait ends early if the connection does.
  EXPECT_FALSE(eventually([&] { return bed.relay.open_connection_count() == 0; }, 3 * kIdle));
  ASSERT_EQ(quiet->echo("after"), "after");
  EXPECT_EQ(bed.relay.connection_count(), 1u);

  // The last session ends: from then on nothing keeps the connection, and it ends at the time-out.
  const auto last_session_ends = std::chrono::steady_clock::now();
  quiet->shutdown_send();
  EXPECT_TRUE(quiet->reaches_end());
  ASSERT_TRUE(logged_prefix(capture, debug, "Tunnel closed: " + quiet->local_text()));
  ASSERT_TRUE(eventually([&] { return bed.relay.open_connection_count() == 0; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_session_ends, kIdle);

  // The next TCP connection makes a new one. The tunnel's own idle timer runs out within moments
  // of the relay's; a connection that comes in between ends with it and the next one reconnects.
  ASSERT_TRUE(eventually(
      [&] {
        auto next = bed.client();
        return next && next->write("again") && next->read(5, 10s) == "again";
      },
      30s));
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(bed.relay.connection_count(), 2u);
}

}  // namespace
}  // namespace quillon::testing
