// The same depth records, served by a fake relay on loopback, through the relay client's decode,
// sequence tracking and dispatch into a depth channel that a task drains. One iteration is one
// batch; the figure is records per second. The QUIC run also reports its rate relative to wss.
#include "bench_support/feed_bed.hpp"
#include "quillon/ws_client.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"

#include "quic_relay/quic_relay.hpp"
#include "quillon/quic_client.hpp"
#include "test_support/test_ca.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <sys/resource.h>
#include <optional>
#include <thread>

namespace quillon {
namespace {

constexpr std::size_t kBatch = 5000;

std::vector<std::vector<std::uint8_t>> depth_records() {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    L2Message m{L2Message::Depth{"ABAT", static_cast<std::int32_t>(i % 20), 1, i % 2 ? "ask" : "bid",
                                 3.25 + 0.01 * static_cast<double>(i % 20), 500, "NSDQ"}};
    out.push_back(test_records::encode_envelope(i + 1, m));
  }
  return out;
}

// Counts what reaches the depth channel and wakes the benchmark's thread once the kBatch it waits
// for is complete, so the waiting costs neither a spinning core nor a stream of timed wake-ups.
struct Drained {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> target{0};
  std::mutex m;
  std::condition_variable reached;

  void take(const DepthUpdate&) {
    // Sequentially consistent on both sides: either this sees the new target or the waiter sees
    // the new count, so no kBatch end is missed.
    const std::uint64_t n = count.fetch_add(1) + 1;
    if (n == target.load()) {
      std::lock_guard lk(m);
      reached.notify_all();
    }
  }
  void wait_for(std::uint64_t t) {
    std::unique_lock lk(m);
    target.store(t);
    reached.wait(lk, [&] { return count.load() >= t; });
  }
  // As above, giving up once a whole `quiet` interval has passed without any arrival; returns
  // what has arrived.
  std::uint64_t wait_for(std::uint64_t t, std::chrono::milliseconds quiet) {
    std::unique_lock lk(m);
    for (;;) {
      const std::uint64_t seen = count.load();
      if (seen >= t) return seen;
      target.store(t);
      if (!reached.wait_for(lk, quiet, [&] { return count.load() >= t; }) && count.load() == seen) return seen;
    }
  }
};

struct Feed : bench::FeedBed<Drained> {
  Feed() : FeedBed(std::chrono::milliseconds(100)) {}
  void wait_for(std::uint64_t target) { sink.wait_for(target); }
  std::uint64_t wait_for(std::uint64_t target, std::chrono::milliseconds quiet) {
    return sink.wait_for(target, quiet);
  }
};

// Records per second of the wss run, for the QUIC run's ratio.
double wss_rate = 0.0;

using Clock = std::chrono::steady_clock;
// CPU time of every thread but the calling one: the client's workers and the relay's thread, not
// the benchmark's own loop, which only waits.
double others_cpu_seconds() {
  rusage all{};
  rusage self{};
  getrusage(RUSAGE_SELF, &all);
  getrusage(RUSAGE_THREAD, &self);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(all.ru_utime) + seconds(all.ru_stime) - seconds(self.ru_utime) - seconds(self.ru_stime);
}

double per_second(std::uint64_t records, Clock::duration spent) {
  return static_cast<double>(records) / std::chrono::duration<double>(spent).count();
}

// The relays serve the throw-away test CA's certificate; verification stays on. Set before main,
// ahead of any TLS library's start-up.
const bool kTestCaTrusted = setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1) == 0;

void BM_RelayRecordsOverWss(benchmark::State& state) {
  if (!kTestCaTrusted) state.SkipWithError("cannot set SSL_CERT_FILE");
  const auto records = depth_records();
  testing::FakeWsRelay relay;
  Feed feed;
  rt::JoinHandle client = ws_client::subscribe(feed.runtime.executor(), "ABAT", relay.url("/l2"), *feed.shutdown_rx,
                                               std::move(*feed.senders), std::move(*feed.commands_rx), false);
  if (!relay.wait_for_connections(1)) {
    state.SkipWithError("the client did not connect");
    return;
  }
  std::uint64_t target = 0;
  Clock::duration spent{};
  double cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bulk = testing::FakeWsRelay::in_bulk(records);
    state.ResumeTiming();
    const auto start = Clock::now();
    const double cpu_start = others_cpu_seconds();
    relay.send_bulk(std::move(bulk));
    target += kBatch;
    feed.wait_for(target);
    spent += Clock::now() - start;
    cpu += others_cpu_seconds() - cpu_start;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
  wss_rate = per_second(target, spent);
  state.counters["records_per_s"] = wss_rate;
  state.counters["cpu_us_per_record"] = 1e6 * cpu / static_cast<double>(target);
}
BENCHMARK(BM_RelayRecordsOverWss)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows of `state.range(0)` records, each sent at once and awaited before the next. Datagrams
// may be lost by design: a window ends once nothing more has arrived for a while, and the loss
// is reported. The relay's own CPU per record gives the rate it could send at with a free client.
void quic_records(benchmark::State& state, bool stream) {
  if (!kTestCaTrusted) state.SkipWithError("cannot set SSL_CERT_FILE");
  const auto window = static_cast<std::size_t>(state.range(0));
  const auto records = depth_records();
  std::vector<quic_relay::Record> batched;
  batched.reserve(window);
  for (std::size_t i = 0; i < window; ++i) {
    const auto& r = records[i % records.size()];
    batched.push_back(stream ? quic_relay::Record::stream(quic_relay::framed(r)) : quic_relay::Record::datagram(r));
  }
  quic_relay::QuicRelay relay;
  Feed feed;
  rt::JoinHandle client =
      quic_client::subscribe(feed.runtime.executor(), "ABAT", relay.url(), std::nullopt, *feed.shutdown_rx,
                             std::move(*feed.senders), std::move(*feed.commands_rx), false);
  if (!relay.wait_for_lines(2)) {
    state.SkipWithError("the client did not subscribe");
    return;
  }
  std::uint64_t sent = 0;
  std::uint64_t got = 0;
  Clock::duration spent{};
  double cpu = 0.0;
  double relay_cpu = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = batched;
    state.ResumeTiming();
    const auto start = Clock::now();
    const double cpu_start = others_cpu_seconds();
    const double relay_start = relay.thread_cpu_seconds();
    relay.send(std::move(copy));
    sent += window;
    // Streams lose nothing: a missing record shows as a stall, which the quiet limit ends.
    got = feed.wait_for(got + window, stream ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(50));
    spent += Clock::now() - start;
    const double relay_spent = relay.thread_cpu_seconds() - relay_start;
    relay_cpu += relay_spent;
    cpu += others_cpu_seconds() - cpu_start - relay_spent;
  }
  if (stream && got < sent) state.SkipWithError("stream records went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(got));
  const double quic_rate = per_second(got, spent);
  state.counters["records_per_s"] = quic_rate;
  state.counters["client_cpu_us_per_record"] = got ? 1e6 * cpu / static_cast<double>(got) : 0.0;
  state.counters["relay_cpu_us_per_record"] = got ? 1e6 * relay_cpu / static_cast<double>(got) : 0.0;
  // What the relay's thread could send per second if it never waited for the client.
  state.counters["relay_ceiling_per_s"] = relay_cpu > 0 ? static_cast<double>(got) / relay_cpu : 0.0;
  if (!stream) state.counters["lost_share"] = sent ? 1.0 - static_cast<double>(got) / static_cast<double>(sent) : 0.0;
  // Registered after the wss run, so its figure is there to compare with.
  if (wss_rate > 0.0) state.counters["quic_to_wss"] = quic_rate / wss_rate;
}

void BM_RelayRecordsOverQuicStreams(benchmark::State& state) { quic_records(state, true); }
void BM_RelayRecordsOverQuicDatagrams(benchmark::State& state) { quic_records(state, false); }
BENCHMARK(BM_RelayRecordsOverQuicStreams)->Arg(1000)->Arg(kBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayRecordsOverQuicDatagrams)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillon
