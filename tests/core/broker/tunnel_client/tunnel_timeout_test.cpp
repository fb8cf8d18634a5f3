// The real 10-second bound on the relay's replies, once for the authentication and once for the
// service request, side by side.
#include <gtest/gtest.h>

#include "quillon/detail/tunnel_timings.hpp"
#include "tunnel_bed.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::warn;


TEST(TunnelReplyWait, RelayThatNeverAnswersHoldsNothingForEver) {
  // The waits the tunnel runs with, which this test waits out.
  EXPECT_EQ(tunnel_client::detail::timings().reply_timeout, 10s);
  EXPECT_EQ(tunnel_client::detail::timings().handshake_timeout, 10s);
  qlog::Capture capture;
  auto silent_auth = tunnel_relay();
  silent_auth.answer_auth = false;
  auto silent_service = tunnel_relay();
  silent_service.answer_service = false;
  Bed auth_bed(silent_auth);
  Bed service_bed(silent_service);

  const auto start = std::chrono::steady_clock::now();
  auto a = auth_bed.client();
  auto b = auth_bed.client();  // waits behind the first attempt, then makes its own
  auto s = service_bed.client();
  ASSERT_TRUE(a && b && s);
  const std::string no_auth = "No reply to the tunnel authentication within 10s";
  EXPECT_TRUE(logged(capture, warn, "Tunnel session from " + a->local_text() + " ended: " + no_auth, 60s));
  EXPECT_TRUE(logged(capture, warn,
                     "Tunnel session from " + s->local_text() + " ended: No reply to the service request within 10s",
                     60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, tunnel_client::kReplyTimeout);
  EXPECT_TRUE(logged(capture, warn, "Tunnel session from " + b->local_text() + " ended: " + no_auth, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * tunnel_client::kReplyTimeout);
  EXPECT_TRUE(a->reaches_end());
  EXPECT_TRUE(s->reaches_end());
  EXPECT_EQ(auth_bed.relay.connection_count(), 2u);
}

}  // namespace
}  // namespace quillon::testing
