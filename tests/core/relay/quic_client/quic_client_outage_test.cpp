// What the depth-status bar is told while the QUIC relay is gone or refuses the key, and once a new
// connection delivers again (after a short reconnect pause).
#include <gtest/gtest.h>

#include "quic_session.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::info;

const std::string key = "k3y";

TEST(QuicClientOutage, AClosedConnectionIsShownUntilTheNextConnectionDelivers) {
  quic_client::detail::QuicClientTimings short_pause;
  short_pause.reconnect_pause = 200ms;
  const QuicClientTimingsFor timings(short_pause);
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url(), key);
  ASSERT_TRUE(relay.wait_for_lines(2));
  relay.send_datagram(record(1, L2Message{L2Message::DepthStatus{"ABAT", "Depth delayed"}}));
  relay.send_datagram(record(2, depth_at(2)));
  ASSERT_EQ(s.next(*s.depth)->position, 2);
  EXPECT_EQ(s.next(*s.depth_status), std::optional<std::string>("Depth delayed"));

  // The first record of the next connection is a status of the relay's own: it alone is shown.
  relay.set_after_subscribe({quic_relay::Record::stream(quic_relay::framed(record(1, L2Message{L2Message::DepthStatus{"ABAT", "Halted"}}))),
                             quic_relay::Record::stream(quic_relay::framed(record(2, depth_at(5))))});
  // A hostile relay quoting the key in its reason: it never reaches the bar.
  relay.close_connections(0, "bad api_key=" + key);
  EXPECT_EQ(s.next(*s.depth_status),
            std::optional<std::string>("Relay connection lost (closed by the relay); reconnecting"));
  ASSERT_EQ(s.next(*s.depth, short_pause.reconnect_pause + kPatience)->position, 5);
  EXPECT_EQ(s.depth_status->try_recv(), std::optional<std::string>("Halted"));
  EXPECT_FALSE(s.depth_status->try_recv());
}

TEST(QuicClientOutage, ARefusedKeyAndAnUnresolvableHostSayWhyAtOnce) {
  quic_relay::Options refusing;
  refusing.accepted_api_key = "another";
  refusing.refused_auth_reply = "{\"status\":\"error\",\"reason\":\"unknown key " + key + "\"}\n";
  quic_relay::QuicRelay relay(refusing);
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {relay.url(), "Relay refused the connection (API key not accepted); retrying"},
      {"quic://no-such-host.invalid:4433", "Relay unreachable (DNS resolution failed); retrying"},
      {"quic://relay.example", "Relay unreachable (invalid relay address); retrying"},
  };
  for (const auto& c : cases) {
    QuicSession s;
    s.start(c.url, key);
    auto text = s.next(*s.depth_status);
    EXPECT_EQ(text, std::optional<std::string>(c.text)) << c.url;
    if (text) {
      EXPECT_EQ(text->find(key), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillon::testing
