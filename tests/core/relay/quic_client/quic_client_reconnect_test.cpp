// The real 3-second reconnect, once: a relay that closes the connection is connected to again,
// and the new connection's first record is never taken for a gap.
#include <gtest/gtest.h>

#include "quic_session.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

TEST(QuicClientReconnect, AfterThePauseWithAFreshSequence) {
  // The pauses and limits the client runs with; this test waits the pause out.
  ASSERT_EQ(quic_client::detail::timings().reconnect_pause, 3s);
  ASSERT_EQ(quic_client::detail::timings().stream_stall_limit, 5s);
  ASSERT_EQ(quic_client::detail::timings().handshake_timeout, 10s);
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  relay.send_datagram(record(6, depth_at(6)));
  relay.send_datagram(record(7, depth_at(7)));
  ASSERT_EQ(s.next(*s.depth)->position, 6);
  ASSERT_EQ(s.next(*s.depth)->position, 7);

  relay.set_after_subscribe({quic_relay::Record::datagram(record(1000, depth_at(1)))});
  const auto closed_at = std::chrono::steady_clock::now();
  relay.close_connections(0, "going away");
  const std::string failure = "QUIC datagram read error: closed by peer: application error 0: going away";
  ASSERT_TRUE(logged(capture, err, failure));
  EXPECT_TRUE(logged(capture, warn, "L2 QUIC connection error for ABAT: " + failure));
  EXPECT_TRUE(logged(capture, info, "L2 QUIC disconnected for ABAT, reconnecting in 3s..."));

  auto d = s.next(*s.depth, 3s + kPatience);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 3s);
  EXPECT_EQ(relay.connection_count(), 2u);
  const auto lines = relay.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"action":"auth","api_key":"k3y"})");
  for (const auto& l : capture.lines()) EXPECT_EQ(l.message.find("seq gap"), std::string::npos) << l.message;
}

// As on WebSocket: the relay is killed and started again on its port, and the new connection's
// first snapshot replaces the rows that only the dead connection had. The snapshots are too large
// for a datagram and come on streams.
TEST(QuicClientReconnect, ARestartedRelaysFirstSnapshotReplacesTheRowsOfTheConnectionsBefore) {
  quic_client::detail::QuicClientTimings t;
  t.reconnect_pause = 300ms;
  const QuicClientTimingsFor timings(t);
  std::optional<quic_relay::QuicRelay> relay(std::in_place);
  quic_relay::Options again;
  again.port = relay->port();
  QuicSession s;
  s.start(relay->url());
  ASSERT_TRUE(relay->wait_for_lines(2));
  L2Book book("ABAT");
  // The next `n` depth updates, applied to the book; fewer when no more come.
  const auto apply = [&](std::size_t n) {
    std::vector<DepthUpdate> got;
    while (got.size() < n) {
      auto d = s.next(*s.depth, got.empty() ? kPatience : 5s);
      if (!d) break;
      got.push_back(*d);
      book.apply_update(std::move(*d));
    }
    return got;
  };
  const auto stream_of = [](std::uint64_t seq, const L2Message& m) {
    return quic_relay::Record::stream(quic_relay::framed(record(seq, m)));
  };

  relay->send({stream_of(1, test_records::snapshot_of(60))});
  ASSERT_EQ(apply(120).size(), 120u);
  relay->close_connections(0, "restarting");
  relay.reset();
  relay.emplace(again);
  ASSERT_TRUE(relay->wait_for_lines(2));
  relay->send({stream_of(1, test_records::snapshot_of(10))});
  const std::vector<DepthUpdate> second = apply(120);
  ASSERT_EQ(second.size(), 120u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(second[i].operation, DepthOperation::Delete) << i;
  EXPECT_EQ(positions(book.bids), positions_up_to(10));
  EXPECT_EQ(positions(book.asks), positions_up_to(10));
}

}  // namespace
}  // namespace quillon::testing
