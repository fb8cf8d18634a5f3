// What the depth-status bar is told while the relay is gone, and once it delivers again, across a
// shortened reconnect pause; and a message over the size limit.
#include "ws_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::testing {
namespace {

using Frame = FakeWsRelay::Frame;
using spdlog::level::err;
using spdlog::level::info;

const std::string kKey = "s3cret-k3y";
const ws_client::detail::WsClientTimings kTimings = short_pause();
const std::string kReconnectLine = reconnect_line(kTimings.reconnect_pause);
// One pause with its margin on a loaded machine.
const auto kPauseWait = kTimings.reconnect_pause + kPatience;

TEST(WsClientOutage, ARelayThatDiesAndComesBackIsShownAndThenHandedBackItsOwnStatus) {
  const WsClientTimingsFor timings(kTimings);
  std::uint16_t port = 0;
  std::vector<std::string> texts;
  WsSession s;
  {
    FakeWsRelay relay;
    port = relay.port();
    s.start(relay.url("/l2?api_key=" + kKey));
    ASSERT_TRUE(relay.wait_for_connections(1));
    relay.send_binary(record(1, L2Message{L2Message::DepthStatus{"ABAT", "Depth delayed"}}));
    relay.send_binary(record(2, depth_at(0)));
    ASSERT_TRUE(s.next(*s.depth));
    texts.push_back(*s.next(*s.depth_status));
  }
  // Dead: the connection ends, then the next attempt finds nobody listening.
  auto lost = s.next(*s.depth_status);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->starts_with("Relay connection lost (")) << *lost;
  EXPECT_TRUE(lost->ends_with("); reconnecting")) << *lost;
  texts.push_back(*lost);
  auto unreachable = s.next(*s.depth_status, kPauseWait);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(*unreachable, "Relay unreachable (connection refused); retrying");
  texts.push_back(*unreachable);

  FakeWsRelay back(FakeWsRelay::TlsSetup{{}, {}, port});
  ASSERT_TRUE(back.wait_for_connections(1, kPauseWait));
  back.send_binary(record(1, depth_at(3)));
  ASSERT_EQ(s.next(*s.depth)->position, 3);
  // Sent before the record was dispatched: it is there already.
  auto restored = s.depth_status->try_recv();
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, "Depth delayed");
  back.send_binary(record(2, depth_at(4)));
  ASSERT_TRUE(s.next(*s.depth));
  EXPECT_FALSE(s.depth_status->try_recv()) << "only the first record of a connection hands the bar back";
  for (const auto& t : texts) EXPECT_EQ(t.find(kKey), std::string::npos) << t;
}

TEST(WsClientOutage, ARefusedKeyIsSaidOnceAndTheBarHidesWhenTheRelayTakesItAtLast) {
  const WsClientTimingsFor timings(kTimings);
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Refuse);
  qlog::Capture capture;
  WsSession s;
  s.start(relay.url("/l2?api_key=" + kKey));
  EXPECT_EQ(s.next(*s.depth_status), std::optional<std::string>("Relay refused the connection (HTTP 403); retrying"));
  ASSERT_TRUE(eventually([&] { return capture.count(kReconnectLine) == 2; }, kPauseWait));
  // The second refusal has the same reason: nothing new for the bar.
  relay.set_handshake(FakeWsRelay::Handshake::Accept);
  ASSERT_TRUE(relay.wait_for_connections(1, kPauseWait));
  EXPECT_FALSE(s.depth_status->try_recv());
  relay.send_binary(record(1, depth_at(1)));
  ASSERT_TRUE(s.next(*s.depth));
  EXPECT_EQ(s.depth_status->try_recv(), std::optional<std::string>("")) << "the relay never sent a status";
}

TEST(WsClientOutage, AnAttemptThatCannotStartSaysWhyAtOnce) {
  const WsClientTimingsFor timings(kTimings);
  std::string closed_port;
  {
    FakeWsRelay gone(FakeWsRelay::Transport::Plain);
    closed_port = gone.url("/l2?api_key=" + kKey);
  }
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {closed_port, "Relay unreachable (connection refused); retrying"},
      {"wss://no-such-host.invalid/l2?api_key=" + kKey, "Relay unreachable (DNS resolution failed); retrying"},
      {"https://relay.example/l2?api_key=" + kKey, "Relay unreachable (invalid relay address); retrying"},
  };
  for (const auto& c : cases) {
    WsSession s;
    s.start(c.url);
    EXPECT_EQ(s.next(*s.depth_status), std::optional<std::string>(c.text)) << c.url;
  }
}

TEST(WsClientOutage, AStopEndsAnOwnStatusThatWaitsForRoom) {
  const WsClientTimingsFor timings(kTimings);
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  // The depth-status channel (16) filled by the relay and never read.
  std::vector<std::vector<std::uint8_t>> statuses;
  for (std::uint64_t seq = 1; seq <= 16; ++seq)
    statuses.push_back(record(seq, L2Message{L2Message::DepthStatus{"ABAT", "status " + std::to_string(seq)}}));
  relay.send_binaries(std::move(statuses));
  relay.send_binary(record(17, depth_at(0)));
  ASSERT_TRUE(s.next(*s.depth));
  qlog::Capture capture;
  relay.send_close(1001, "going away");
  ASSERT_TRUE(logged(capture, info, kReconnectLine));
  s.stop();
  EXPECT_TRUE(s.finished());
}

TEST(WsClientOversize, AMessageOverTheLimitIsLoggedForWhatItIsAndTheClientReconnects) {
  const WsClientTimingsFor timings(kTimings);
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  // At the limit: read, and only its content is refused.
  relay.send_binary(std::vector<std::uint8_t>(16 * 1024 * 1024, 0xc1));
  relay.send_binary(record(1, depth_at(1)));
  ASSERT_EQ(s.next(*s.depth, 2 * kPatience)->position, 1);
  std::size_t undecoded = 0;
  for (const auto& line : capture.lines()) undecoded += line.message.starts_with("Failed to decode msgpack L2 message");
  EXPECT_EQ(undecoded, 1u);

  relay.send_binary(std::vector<std::uint8_t>(16 * 1024 * 1024 + 1, 0xc1));
  ASSERT_TRUE(logged(capture, info, kReconnectLine, 2 * kPatience));
  std::vector<std::string> errors;
  for (const auto& line : capture.lines())
    if (line.level == err) errors.push_back(line.message);
  EXPECT_EQ(errors, std::vector<std::string>{"L2 WS error: message over the 16 MiB limit"});
  EXPECT_TRUE(relay.wait_for_frames([](const std::vector<Frame>& frames) {
    for (const auto& f : frames)
      if (f.kind == Frame::Kind::Close && f.close_code == 1009) return true;
    return false;
  }));
  EXPECT_EQ(s.next(*s.depth_status),
            std::optional<std::string>("Relay connection lost (message over the 16 MiB limit); reconnecting"));
}

}  // namespace
}  // namespace quillon::testing
