// The QUIC relay client against a relay that leaves one-way streams unfinished: a stream silent
// for the stall limit is given up (logged once, with what had arrived) and everything queued
// behind it flows again; more such streams than the client lets the relay have open at once
// still leave room for the records after them. The first test waits out the real limit once; the
// second, which waits the limit out twice, runs with a short one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quic_session.hpp"

namespace quillon::testing {
namespace {

using quic_relay::Record;
using spdlog::level::info;
using spdlog::level::warn;

std::string stalled_line(std::uint64_t bytes, const char* limit = "5s") {
  return std::string("QUIC reliable stream stalled: no data for ") + limit + " after " + std::to_string(bytes) +
         " bytes, stream dropped";
}

std::size_t stall_lines(const qlog::Capture& capture) {
  std::size_t n = 0;
  for (const auto& l : capture.lines())
    if (l.target == kTarget && l.message.starts_with("QUIC reliable stream stalled")) ++n;
  return n;
}

// Two bytes of a length prefix and then nothing, as the relay in the field did, and a stream
// with ten bytes of the hundred it announced; a whole record behind them, and a datagram every
// 100 ms all along.
TEST(QuicClientStall, DatagramsAndLaterStreamsFlowPastAStalledStream) {
  // The limit the client runs with, waited out here.
  ASSERT_EQ(quic_client::detail::timings().stream_stall_limit, 5s);
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  ASSERT_TRUE(logged(capture, info, "L2 QUIC: authenticated and subscribed to ABAT"));

  auto partial = quic_relay::length_prefix(100);
  partial.insert(partial.end(), 10, 0xA5);
  const auto sent = std::chrono::steady_clock::now();
  relay.send({Record::open_stream({0x00, 0x00}), Record::open_stream(partial),
              Record::stream(quic_relay::framed(record(1, trade_of(100))))});
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> datagrams{0};
  std::thread ticker([&] {
    for (std::uint64_t seq = 2; !stop; ++seq) {
      relay.send_datagram(record(seq, depth_at(static_cast<std::int32_t>(seq % 50), static_cast<std::int64_t>(seq))));
      datagrams = seq - 1;
      std::this_thread::sleep_for(100ms);
    }
  });

  // The record behind the stalled streams comes only once they are given up.
  auto t = s.next(*s.trades);
  const auto behind = std::chrono::steady_clock::now() - sent;
  stop = true;
  ticker.join();
  ASSERT_TRUE(t) << "the record behind the stalled streams never came";
  EXPECT_EQ(t->size, 100);
  EXPECT_GE(behind, quic_client::kStreamStallLimit) << "a stream was given up before it had been silent for 5 s";

  // Every datagram comes through, the ones held while the stream was waited for included.
  std::set<std::int64_t> seen;
  while (seen.size() < datagrams) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d) << seen.size() << " of " << datagrams << " datagrams";
    EXPECT_TRUE(seen.insert(d->size).second) << "datagram " << d->size << " came twice";
  }
  EXPECT_GE(datagrams, 10u) << "too few datagrams went out while the stream was waited for to show anything";

  EXPECT_EQ(capture.count(stalled_line(2)), 1u);
  EXPECT_EQ(capture.count(stalled_line(14)), 1u);
  EXPECT_TRUE(capture.contains(warn, kTarget, stalled_line(2)));
  EXPECT_EQ(stall_lines(capture), 2u);
  // The client stopped both streams through the transport, and the connection went on.
  EXPECT_TRUE(relay.wait_for_streams_stopped(2)) << "stopped: " << relay.streams_stopped();
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_FALSE(capture.any_contains("connection error"));
}

// More unfinished streams than the relay may have open at once (the client allows 1024): the
// later ones can only open once the client has given up earlier ones and their credit has come
// back; then a normal stream still arrives.
TEST(QuicClientStall, StalledStreamsGiveTheirStreamCreditBack) {
  constexpr std::size_t kStalled = 1030;
  quic_client::detail::QuicClientTimings short_limit;
  short_limit.stream_stall_limit = 1s;
  const QuicClientTimingsFor timings(short_limit);
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  ASSERT_TRUE(logged(capture, info, "L2 QUIC: authenticated and subscribed to ABAT"));

  std::vector<Record> records = Record::open_streams(kStalled, {0x00, 0x00});
  records.push_back(Record::stream(quic_relay::framed(record(1, trade_of(300)))));
  relay.send(std::move(records));

  // The limit is waited out twice: once for the streams that fit, once for those that opened
  // after their credit came back.
  auto t = s.next(*s.trades, kPatience + 2 * short_limit.stream_stall_limit);
  ASSERT_TRUE(t) << "the record after the stalled streams never came; given up: " << stall_lines(capture)
                 << ", stopped at the relay: " << relay.streams_stopped();
  EXPECT_EQ(t->size, 300);
  EXPECT_EQ(capture.count(stalled_line(2, "1s")), kStalled);
  EXPECT_TRUE(relay.wait_for_streams_stopped(kStalled)) << "stopped: " << relay.streams_stopped();
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_FALSE(capture.any_contains("connection error"));
}

}  // namespace
}  // namespace quillon::testing
