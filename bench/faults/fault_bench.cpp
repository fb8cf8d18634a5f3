// Relay records through a lossy path, side by side over QUIC one-way streams, QUIC datagrams and
// wss: for each loss rate, records per second and the p50 / p99 latency from the relay's send to
// the depth channel. The UDP fault proxy drops packets each way at the given rate, with 10 ms of
// delay; the TCP proxy adds the same delay but cannot drop a segment from user space (the kernels'
// own TCP stacks sit on both sides of it), so the wss column is the delayed loopback at every rate.
// Not a pass/fail test: a table for people.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/feed_bed.hpp"
#include "fault_proxy/tcp_proxy.hpp"
#include "fault_proxy/udp_proxy.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/quic_client.hpp"
#include "quillon/ws_client.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"
#include "test_support/test_ca.hpp"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRecords = 4000;
constexpr std::size_t kBatch = 20;
constexpr auto kBatchEvery = 5ms;  // 4000 records/s offered
constexpr auto kDelay = 10ms;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The send time rides in the exchange text, so the depth channel's end can take the latency.
std::vector<std::uint8_t> stamped(std::uint64_t seq) {
  L2Message m{L2Message::Depth{"ABAT", static_cast<std::int32_t>(seq % 20), 1, seq % 2 ? "ask" : "bid", 3.25, 500,
                               std::to_string(now_ns())}};
  return test_records::encode_envelope(seq, m);
}

// What reached the depth channel: each record's latency from the relay's send.
struct Latencies {
  std::mutex mu;
  std::vector<std::int64_t> latencies;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_ns{0};

  Latencies() { latencies.reserve(kRecords); }

  void take(const DepthUpdate& u) {
    const std::int64_t now = now_ns();
    const std::int64_t sent = std::strtoll(u.exchange.c_str(), nullptr, 10);
    {
      std::lock_guard lock(mu);
      latencies.push_back(now - sent);
    }
    last_ns = now;
    received.fetch_add(1);
  }
};

struct Feed : bench::FeedBed<Latencies> {
  Feed() : FeedBed(200ms) {}
};

struct Cell {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  double delivered = 0;  // share of the records that arrived
  // Seconds from the first send until the sender had handed every record to its transport (QUIC
  // datagrams) or every record had arrived (the reliable columns); the offer lasts one second.
  double out_s = 0;
  bool ok = false;
};

// Paced batches, then a wait until the relay has handed everything to the transport (`all_out`)
// and the feed has been quiet for half a second, so that only what the path lost is missing.
template <class SendBatch, class AllOut>
Cell measure(Feed& feed, SendBatch send_batch, AllOut all_out) {
  const auto first = Clock::now();
  std::uint64_t seq = 1;
  for (std::size_t sent = 0; sent < kRecords; sent += kBatch) {
    send_batch(seq, kBatch);
    seq += kBatch;
    std::this_thread::sleep_until(first + (sent / kBatch + 1) * kBatchEvery);
  }
  const auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count();
  const auto limit = Clock::now() + 120s;
  while (!all_out() && feed.sink.received < kRecords && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  const double out_s = std::chrono::duration<double>(Clock::now() - first).count();
  auto quiet_since = Clock::now();
  std::uint64_t seen = feed.sink.received;
  while (feed.sink.received < kRecords && Clock::now() - quiet_since < 500ms && Clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
    if (feed.sink.received != seen) {
      seen = feed.sink.received;
      quiet_since = Clock::now();
    }
  }
  Cell c;
  c.out_s = out_s;
  std::vector<std::int64_t> lat;
  {
    std::lock_guard lock(feed.sink.mu);
    lat = feed.sink.latencies;
  }
  if (lat.empty()) return c;
  std::sort(lat.begin(), lat.end());
  c.ok = true;
  c.delivered = static_cast<double>(lat.size()) / static_cast<double>(kRecords);
  c.p50_ms = static_cast<double>(lat[lat.size() / 2]) / 1e6;
  c.p99_ms = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e6;
  c.per_second = static_cast<double>(lat.size()) / (static_cast<double>(feed.sink.last_ns - start_ns) / 1e9);
  return c;
}

Cell over_quic(double loss, bool streams, std::uint64_t seed) {
  quic_relay::QuicRelay relay;
  fault_proxy::UdpProxyOptions o;
  o.server_port = relay.port();
  o.seed = seed;
  o.faults.loss = loss;
  o.faults.delay = kDelay;
  fault_proxy::UdpFaultProxy proxy(o);
  Feed feed;
  auto client = quic_client::subscribe(feed.runtime.executor(), "ABAT", "quic://" + proxy.address(), std::nullopt,
                                       *feed.shutdown_rx, std::move(*feed.senders), std::move(*feed.commands_rx),
                                       false);
  if (!relay.wait_for_lines(2, 60s)) return {};
  return measure(feed, [&](std::uint64_t seq, std::size_t n) {
    std::vector<quic_relay::Record> batch;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = stamped(seq + i);
      batch.push_back(streams ? quic_relay::Record::stream(quic_relay::framed(r))
                              : quic_relay::Record::datagram(std::move(r)));
    }
    relay.send(std::move(batch));
  }, [&] {
    // Streams are reliable: all of them come. Datagrams: all handed on, the rest is the path's.
    return streams ? feed.sink.received >= kRecords : relay.datagrams_sent() >= kRecords;
  });
}

Cell over_wss() {
  testing::FakeWsRelay relay;
  fault_proxy::TcpProxyOptions o;
  o.server_port = relay.port();
  o.faults.delay = kDelay;
  fault_proxy::TcpFaultProxy proxy(o);
  Feed feed;
  auto client = ws_client::subscribe(feed.runtime.executor(), "ABAT", "wss://" + proxy.address() + "/l2",
                                     *feed.shutdown_rx, std::move(*feed.senders), std::move(*feed.commands_rx), false);
  if (!relay.wait_for_texts(1, 30s)) return {};  // subscribed
  return measure(feed, [&](std::uint64_t seq, std::size_t n) {
    std::vector<std::vector<std::uint8_t>> batch;
    for (std::size_t i = 0; i < n; ++i) batch.push_back(stamped(seq + i));
    relay.send_binaries(std::move(batch));
  }, [&] { return feed.sink.received >= kRecords; });
}

std::string show(const Cell& c) {
  if (!c.ok) return "               (no records)               ";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.0f/s %6.1f %7.1f ms %5.1f%% %6.2f s", c.per_second, c.p50_ms, c.p99_ms,
                100.0 * c.delivered, c.out_s);
  return buf;
}

}  // namespace
}  // namespace quillon

int main() {
  using namespace quillon;
  setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1);
  const std::uint64_t seed = 20261215;
  std::printf("%zu depth records offered at %zu every %lld ms, %lld ms one-way delay, seed %llu\n", kRecords, kBatch,
              static_cast<long long>(kBatchEvery.count()), static_cast<long long>(kDelay.count()),
              static_cast<unsigned long long>(seed));
  std::printf("columns: records/s, p50 and p99 latency (relay send to depth channel), share delivered, and when\n"
              "the last record was out (datagrams: handed to the transport; streams and wss: arrived)\n");
  std::printf("%-5s | %-41s | %-41s | %-41s\n", "loss", "QUIC streams", "QUIC datagrams", "wss (delay only)");
  for (double loss : {0.0, 0.01, 0.05, 0.10}) {
    const Cell streams = over_quic(loss, true, seed);
    const Cell datagrams = over_quic(loss, false, seed);
    const Cell wss = over_wss();
    std::printf("%4.0f%% | %s | %s | %s\n", loss * 100, show(streams).c_str(), show(datagrams).c_str(),
                show(wss).c_str());
    std::fflush(stdout);
  }
}
