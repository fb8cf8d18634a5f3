// The QUIC relay client through a lossy, reordering, jittery path: 5% loss each way, a tenth of
// the datagrams held back behind later ones, and 20 ms +- 10 ms of delay. Reliable records must
// all come through once and intact, unreliable ones all but what the path dropped, and the gap
// warnings must be exactly those the sequence rules give for the order things arrived in.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../../fault_seed.hpp"
#include "fault_proxy/udp_proxy.hpp"
#include "quic_session.hpp"

namespace quillon::testing {
namespace {

using fault_proxy::Direction;
using spdlog::level::info;
using spdlog::level::warn;

// The exchange text of record `seq`: long enough that a stream record spans several packets (so
// its bytes must be put back in order) and that no two datagram records share a packet (so a
// dropped packet costs at most one of them). The client keeps its start, which names the record.
std::string exchange_of(std::uint64_t seq, bool stream) {
  std::string text = (stream ? "S" : "D") + std::to_string(seq) + ":";
  const std::size_t size = stream ? 3000 : 800;
  while (text.size() < size) text += static_cast<char>('a' + (seq + text.size()) % 26);
  return text;
}

std::vector<std::uint8_t> record_of(std::uint64_t seq, bool stream) {
  return record(seq, L2Message{L2Message::Depth{"ABAT", static_cast<std::int32_t>(seq % 50), 1, "bid", 3.25,
                                                static_cast<std::int64_t>(seq), exchange_of(seq, stream)}});
}

// The gap warnings that the sequence rules give for records arriving in this order.
std::vector<std::string> expected_gaps(const std::vector<std::uint64_t>& arrivals) {
  std::vector<std::string> out;
  std::uint64_t last = 0;
  for (std::uint64_t seq : arrivals) {
    if (last != 0 && seq > last + 1)
      out.push_back("L2 QUIC seq gap: " + std::to_string(seq - last - 1) + " messages missed (last=" +
                    std::to_string(last) + ", got=" + std::to_string(seq) + ")");
    last = seq;
  }
  return out;
}

// Stream records given up as stalled: loss alone must never cause one.
std::size_t stall_lines(const qlog::Capture& capture) {
  std::size_t n = 0;
  for (const auto& l : capture.lines())
    if (l.target == kTarget && l.message.starts_with("QUIC reliable stream stalled")) ++n;
  return n;
}

// The relay behind the fault proxy, and a client session started through it.
struct ThroughProxy {
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  fault_proxy::UdpFaultProxy proxy;
  QuicSession s;

  explicit ThroughProxy(fault_proxy::UdpProxyOptions options) : proxy(to_relay(std::move(options), relay.port())) {
    s.start("quic://" + proxy.address());
  }
  static fault_proxy::UdpProxyOptions to_relay(fault_proxy::UdpProxyOptions o, std::uint16_t port) {
    o.server_port = port;
    return o;
  }
  // Authenticated and subscribed; a lost handshake packet costs a probe timeout or two.
  bool subscribed() {
    return relay.wait_for_lines(2, 60s) &&
           logged(capture, info, "L2 QUIC: authenticated and subscribed to ABAT", 10s);
  }
};

// Loss each way at `loss` and a fixed one-way `delay`, the drops drawn from `seed`.
fault_proxy::UdpProxyOptions lossy(std::uint64_t seed, double loss, std::chrono::milliseconds delay) {
  fault_proxy::UdpProxyOptions options;
  options.seed = seed;
  options.faults.loss = loss;
  options.faults.delay = delay;
  return options;
}

TEST(QuicClientFaults, LossReorderingAndJitterLoseOnlyWhatThePathDropped) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  fault_proxy::UdpProxyOptions options = lossy(seed, 0.05, std::chrono::milliseconds(20));
  options.faults.reorder_rate = 0.1;
  options.faults.reorder_window = std::chrono::milliseconds(15);
  options.faults.jitter = std::chrono::milliseconds(10);
  ThroughProxy bed(options);
  ASSERT_TRUE(bed.subscribed());
  auto& [capture, relay, proxy, s] = bed;

  // Which carrier each sequence number travels on, drawn from the seed.
  constexpr std::uint64_t kTotal = 600;
  fault_proxy::Rng pick(seed);
  std::map<std::uint64_t, bool> on_stream;
  std::size_t datagrams = 0;
  for (std::uint64_t seq = 1; seq <= kTotal; ++seq) {
    on_stream[seq] = pick.uniform() < 0.5;
    datagrams += !on_stream[seq];
  }
  const std::size_t streams = kTotal - datagrams;

  std::vector<std::uint64_t> arrivals;
  std::set<std::uint64_t> stream_seen, datagram_seen;
  auto take = [&](std::chrono::milliseconds wait) {
    auto d = s.next(*s.depth, wait);
    if (!d) return false;
    const auto seq = static_cast<std::uint64_t>(d->size);
    arrivals.push_back(seq);
    const bool stream = on_stream.at(seq);
    EXPECT_EQ(d->exchange, exchange_of(seq, stream).substr(0, kMaxExchangeBytes)) << "record " << seq << " arrived damaged";
    EXPECT_TRUE((stream ? stream_seen : datagram_seen).insert(seq).second) << "record " << seq << " arrived twice";
    return true;
  };

  // In batches, each handed to the relay once its datagrams have all gone out, so the relay's own
  // queue never has to drop one.
  std::size_t datagrams_handed = 0;
  for (std::uint64_t first = 1; first <= kTotal; first += 50) {
    std::vector<quic_relay::Record> batch;
    for (std::uint64_t seq = first; seq < first + 50; ++seq) {
      if (on_stream[seq]) {
        batch.push_back(quic_relay::Record::stream(quic_relay::framed(record_of(seq, true))));
      } else {
        batch.push_back(quic_relay::Record::datagram(record_of(seq, false)));
        ++datagrams_handed;
      }
    }
    relay.send(std::move(batch));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (relay.datagrams_sent() < datagrams_handed && std::chrono::steady_clock::now() < until) take(20ms);
    ASSERT_EQ(relay.datagrams_sent(), datagrams_handed) << "the relay could not send its datagrams";
  }

  // Every stream record comes through; every datagram record but those the path could have
  // dropped (one per dropped packet at most).
  const auto until = std::chrono::steady_clock::now() + 120s;
  auto complete = [&] {
    return stream_seen.size() == streams &&
           datagram_seen.size() + proxy.counts(Direction::ToClient).dropped() >= datagrams;
  };
  while (!complete() && std::chrono::steady_clock::now() < until) take(50ms);
  // What is still on its way (held back or delayed) comes within the path's longest delay.
  while (take(500ms)) {
  }

  const auto down = proxy.counts(Direction::ToClient), up = proxy.counts(Direction::ToServer);
  std::printf("to client: %llu packets, %llu lost, %llu reordered; to relay: %llu packets, %llu lost; "
              "datagram records %zu of %zu\n",
              static_cast<unsigned long long>(down.received), static_cast<unsigned long long>(down.dropped()),
              static_cast<unsigned long long>(down.reordered), static_cast<unsigned long long>(up.received),
              static_cast<unsigned long long>(up.dropped()), datagram_seen.size(), datagrams);
  EXPECT_EQ(stream_seen.size(), streams);
  EXPECT_GE(datagram_seen.size() + down.dropped(), datagrams);
  EXPECT_GT(down.dropped(), 0u);
  EXPECT_GT(up.dropped(), 0u);
  EXPECT_GT(down.reordered, 0u);

  std::vector<std::string> gaps;
  for (const auto& l : capture.lines())
    if (l.target == kTarget && l.level == warn && l.message.starts_with("L2 QUIC seq gap")) gaps.push_back(l.message);
  EXPECT_EQ(gaps, expected_gaps(arrivals));
  EXPECT_FALSE(gaps.empty());
  EXPECT_EQ(stall_lines(capture), 0u);
  // One connection from start to end: loss and reordering alone never end it.
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_EQ(capture.count("L2 QUIC disconnected for ABAT, reconnecting in 3s..."), 0u);
}

// The same, step by step: the relay's first stream is lost on the way, its second (a record that is
// never whole) arrives first, so the reader waits on the second; then the first one's retransmission
// comes and must be read, not left behind the one that cannot finish.
TEST(QuicClientFaults, AStreamThatArrivesLateIsReadWhileALaterOneWaitsForItsRest) {
  ThroughProxy bed(fault_proxy::UdpProxyOptions{});
  ASSERT_TRUE(bed.subscribed());
  auto& [capture, relay, proxy, s] = bed;

  proxy.kill_path();
  relay.send_stream(quic_relay::framed(record(1, L2Message{L2Message::Depth{"ABAT", 0, 0, "bid", 3.25, 1, "LATE"}})));
  // The first stream's packet and a probe after it are gone; the next probe is further off than
  // the second stream's way to the client.
  ASSERT_TRUE(eventually([&] { return proxy.counts(Direction::ToClient).dead >= 2; }, 30s));
  proxy.revive_path();
  std::vector<std::uint8_t> partial = quic_relay::length_prefix(100);
  partial.resize(partial.size() + 10, 0x90);
  relay.send({quic_relay::Record::open_stream(std::move(partial))});

  auto d = s.next(*s.depth, 20s);
  ASSERT_TRUE(d) << "the stream that arrived late was never read";
  EXPECT_EQ(d->exchange, "LATE");
  EXPECT_EQ(relay.connection_count(), 1u);
}

// A few records to a packet, so that packet boundaries often cut a record in two and the reader
// often waits for the rest of the oldest stream.
std::string small_exchange(std::uint64_t seq) {
  std::string text = "S" + std::to_string(seq) + ":";
  while (text.size() < 200) text += static_cast<char>('a' + (seq + text.size()) % 26);
  return text;
}

// Many small stream records in flight at once through loss: when a stream's first packet is lost,
// streams opened after it arrive first, and the late one must still be read, once, and before
// them. (A reader that took the front of its queue after waiting on another stream dropped about
// one record in five thousand here, in about half of the runs.) However long loss holds a
// stream's rest back, it is never mistaken for a stalled stream and given up.
struct WireFaults {
  double loss;
  std::chrono::milliseconds delay;
  std::uint64_t total;  // fewer where the lossier path makes the flow slower
};

class QuicClientStreamFaults : public ::testing::TestWithParam<WireFaults> {};

TEST_P(QuicClientStreamFaults, StreamsWhoseFirstPacketIsLostAreStillReadOnce) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  ThroughProxy bed(lossy(seed, GetParam().loss, GetParam().delay));
  ASSERT_TRUE(bed.subscribed());
  auto& [capture, relay, proxy, s] = bed;

  const std::uint64_t total = GetParam().total;
  constexpr std::uint64_t kBatch = 20;
  auto small = [](std::uint64_t seq) {
    return record(seq, L2Message{L2Message::Depth{"ABAT", static_cast<std::int32_t>(seq % 50), 1, "ask", 3.25,
                                                  static_cast<std::int64_t>(seq), small_exchange(seq)}});
  };
  std::set<std::uint64_t> seen;
  auto take = [&](std::chrono::milliseconds wait) {
    auto d = s.next(*s.depth, wait);
    if (!d) return false;
    const auto seq = static_cast<std::uint64_t>(d->size);
    EXPECT_EQ(d->exchange, small_exchange(seq).substr(0, kMaxExchangeBytes)) << "record " << seq << " arrived damaged";
    EXPECT_TRUE(seen.insert(seq).second) << "record " << seq << " arrived twice";
    return true;
  };
  // Paced so that many streams are in flight at once, as a busy relay has them.
  const auto first = std::chrono::steady_clock::now();
  for (std::uint64_t from = 1; from <= total; from += kBatch) {
    std::vector<quic_relay::Record> records;
    for (std::uint64_t seq = from; seq < from + kBatch; ++seq)
      records.push_back(quic_relay::Record::stream(quic_relay::framed(small(seq))));
    relay.send(std::move(records));
    const auto next_batch = first + std::chrono::milliseconds(5) * ((from - 1) / kBatch + 1);
    while (std::chrono::steady_clock::now() < next_batch && take(1ms)) {
    }
  }
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (seen.size() < total && std::chrono::steady_clock::now() < until) take(50ms);

  std::vector<std::uint64_t> missing;
  for (std::uint64_t seq = 1; seq <= total && missing.size() < 10; ++seq)
    if (!seen.count(seq)) missing.push_back(seq);
  std::string list;
  for (auto m : missing) list += " " + std::to_string(m);
  const auto down = proxy.counts(Direction::ToClient);
  std::printf("stream records %zu of %llu; to client: %llu packets, %llu lost\n", seen.size(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(down.received),
              static_cast<unsigned long long>(down.dropped()));
  EXPECT_EQ(seen.size(), total) << "never arrived:" << list;
  EXPECT_GT(down.dropped(), 0u);
  EXPECT_EQ(stall_lines(capture), 0u);
  EXPECT_EQ(relay.connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, QuicClientStreamFaults,
                         ::testing::Values(WireFaults{0.05, std::chrono::milliseconds(10), 10000},
                                           WireFaults{0.10, std::chrono::milliseconds(30), 2000}));

// A sender with nothing but datagrams in flight must still probe when the packets at the tail of
// its flight, or their acknowledgements, are lost: otherwise they count as in flight for ever, the
// congestion window stays full and the relay never sends again (the flow stops until the idle
// time-out ends the connection). QUIC libraries have got this wrong (ngtcp2 0.12 did not arm the
// probe timer for datagram-only packets); at 10% loss each way it shows within a second.
TEST(QuicClientFaults, DatagramsAloneThroughHeavyLossNeverStallTheSender) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  ThroughProxy bed(lossy(seed, 0.10, std::chrono::milliseconds(10)));
  ASSERT_TRUE(bed.subscribed());
  auto& [capture, relay, proxy, s] = bed;

  // One record per packet, so a lost packet costs one record; batches small enough that the
  // relay's own queue never drops one, each handed over once the previous one is out.
  constexpr std::uint64_t kTotal = 1500, kBatch = 25;
  std::set<std::uint64_t> seen;
  auto take = [&](std::chrono::milliseconds wait) {
    auto d = s.next(*s.depth, wait);
    if (!d) return false;
    const auto seq = static_cast<std::uint64_t>(d->size);
    EXPECT_EQ(d->exchange, exchange_of(seq, false).substr(0, kMaxExchangeBytes)) << "record " << seq << " arrived damaged";
    EXPECT_TRUE(seen.insert(seq).second) << "record " << seq << " arrived twice";
    return true;
  };
  for (std::uint64_t first = 1; first <= kTotal; first += kBatch) {
    std::vector<quic_relay::Record> records;
    for (std::uint64_t seq = first; seq < first + kBatch; ++seq)
      records.push_back(quic_relay::Record::datagram(record_of(seq, false)));
    relay.send(std::move(records));
    // Far below the 30 s idle time-out that would end a stalled connection.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (relay.datagrams_sent() < first + kBatch - 1 && std::chrono::steady_clock::now() < until) take(10ms);
    ASSERT_EQ(relay.datagrams_sent(), first + kBatch - 1) << "the relay stopped sending after " << relay.datagrams_sent();
  }
  while (take(500ms)) {
  }

  const auto down = proxy.counts(Direction::ToClient), up = proxy.counts(Direction::ToServer);
  std::printf("datagram records %zu of %llu; to client: %llu packets, %llu lost; to relay: %llu packets, %llu lost\n",
              seen.size(), static_cast<unsigned long long>(kTotal), static_cast<unsigned long long>(down.received),
              static_cast<unsigned long long>(down.dropped()), static_cast<unsigned long long>(up.received),
              static_cast<unsigned long long>(up.dropped()));
  EXPECT_GE(seen.size() + down.dropped(), kTotal);
  EXPECT_GT(down.dropped(), 0u);
  EXPECT_GT(up.dropped(), 0u);
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_EQ(capture.count("L2 QUIC disconnected for ABAT, reconnecting in 3s..."), 0u);
}

}  // namespace
}  // namespace quillon::testing
