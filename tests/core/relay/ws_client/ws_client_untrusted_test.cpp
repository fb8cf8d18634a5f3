// Runs with SSL_CERT_FILE naming a CA that did not sign the relay's certificate.
#include "ws_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillon::testing {
namespace {

TEST(WsClientTls, AnUntrustedCertificateFailsTheAttempt) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  const std::string url = relay.url("/l2?api_key=s3cret");
  s.start(url);
  ASSERT_TRUE(logged(capture, spdlog::level::info, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_THAT(lines[0].message, ::testing::StartsWith("L2 WS connect failed (" + relay.url("/l2?api_key=***") +
                                                      "): TLS handshake failed: certificate verify failed"));
  EXPECT_EQ(relay.connections(), 0u);
  EXPECT_FALSE(capture.any_contains("s3cret"));
}

}  // namespace
}  // namespace quillon::testing
