// Records per second from the fake relay over loopback, through the QUIC relay client's decode
// and dispatch, into a depth channel that a task drains: as datagrams and as one-way streams.
// Also the share of datagrams lost when the relay floods (datagrams are unreliable by design;
// streams must lose nothing), and the client's CPU time per record (the process's less the relay's
// thread and the benchmark's own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <unistd.h>

#include "quic_relay/quic_relay.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/quic_client.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"
#include "test_support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::L2Message;
namespace quic_client = quillon::quic_client;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU time of everything but the relay's thread and the benchmark's own (which builds the records
// and polls for their arrival): the client's runtime.
double client_cpu_seconds(const quic_relay::QuicRelay& relay) {
  return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - relay.thread_cpu_seconds() - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

rt::Task<void> drain(rt::Receiver<quillon::DepthUpdate> rx, std::shared_ptr<std::atomic<std::uint64_t>> count) {
  for (;;) {
    // A named result: g++ 12 mishandles an awaited temporary used directly as a condition.
    std::optional<quillon::DepthUpdate> update = co_await rx.recv();
    if (!update) co_return;
    count->fetch_add(1, std::memory_order_relaxed);
  }
}

// One relay, one subscribed client and its draining depth pump.
struct Feed {
  quic_relay::QuicRelay relay;
  // The viewer's runtime: one worker per processor.
  rt::Runtime runtime;
  std::optional<rt::WatchSender<bool>> shutdown;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<rt::Receiver<quillon::TradeUpdate>> kept_trades;
  std::vector<rt::Receiver<quillon::RtVolumeUpdate>> kept_volume;
  std::uint64_t seq = 0;

  Feed() {
    setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1);
    auto [stx, srx] = rt::watch(false);
    shutdown.emplace(std::move(stx));
    quillon::FeedChannels channels = quillon::FeedChannels::create();
    kept_trades.push_back(std::move(channels.receivers.trades));
    kept_volume.push_back(std::move(channels.receivers.volume));
    rt::spawn(runtime.executor(), drain(std::move(channels.receivers.depth), received));
    quic_client::subscribe(runtime.executor(), "ABAT", relay.url(), std::string("k3y"), std::move(srx),
                           std::move(channels.senders), std::move(channels.control_rx), false);
    relay.wait_for_lines(2);
  }
  ~Feed() { shutdown->send(true); }

  std::vector<quic_relay::Record> batch(std::size_t n, bool stream) {
    std::vector<quic_relay::Record> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto bytes = quillon::test_records::encode_envelope(
          ++seq, L2Message{L2Message::Depth{"ABAT", static_cast<std::int32_t>(i % 20), 1, "bid", 3.25,
                                            static_cast<std::int64_t>(100 + i), "NSDQ"}});
      out.push_back(stream ? quic_relay::Record::stream(quic_relay::framed(bytes))
                           : quic_relay::Record::datagram(std::move(bytes)));
    }
    return out;
  }

  // Waits until `target` records have arrived, or nothing has arrived for `quiet`.
  void settle(std::uint64_t target, std::chrono::milliseconds quiet) {
    auto last = received->load();
    auto since = std::chrono::steady_clock::now();
    while (received->load() < target) {
      std::this_thread::sleep_for(200us);
      const auto now_count = received->load();
      if (now_count != last) {
        last = now_count;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > quiet) {
        return;
      }
    }
  }
};

// Windows of records sent together, each awaited before the next: steady throughput.
void records(benchmark::State& state, bool stream) {
  Feed feed;
  const auto window = static_cast<std::size_t>(state.range(0));
  std::uint64_t sent = 0;
  const auto start = feed.received->load();
  const double cpu0 = client_cpu_seconds(feed.relay);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = feed.batch(window, stream);
    state.ResumeTiming();
    feed.relay.send(std::move(batch));
    sent += window;
    feed.settle(start + sent, stream ? 2000ms : 20ms);
  }
  const double client_cpu = client_cpu_seconds(feed.relay) - cpu0;
  const double got = static_cast<double>(feed.received->load() - start);
  state.counters["records_per_s"] = benchmark::Counter(got, benchmark::Counter::kIsRate);
  state.counters["client_cpu_us_per_record"] = got > 0 ? 1e6 * client_cpu / got : 0.0;
  state.counters["lost_share"] = sent ? 1.0 - got / static_cast<double>(sent) : 0.0;
}

void BM_QuicDatagramRecords(benchmark::State& state) { records(state, false); }
void BM_QuicStreamRecords(benchmark::State& state) { records(state, true); }

// Everything at once: how much of a flood of datagrams arrives.
void BM_QuicDatagramFlood(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  double got_total = 0, sent_total = 0, transport_total = 0;
  // The relay's own send queue is bounded and drops its oldest datagrams; what the transport
  // carried and what reached the depth channel tell the two losses apart.
  for (auto _ : state) {
    state.PauseTiming();
    Feed feed;
    auto batch = feed.batch(n, false);
    const auto transport_before = feed.relay.datagrams_sent();
    state.ResumeTiming();
    feed.relay.send(std::move(batch));
    feed.settle(n, 200ms);
    state.PauseTiming();
    got_total += static_cast<double>(feed.received->load());
    transport_total += static_cast<double>(feed.relay.datagrams_sent() - transport_before);
    sent_total += static_cast<double>(n);
    state.ResumeTiming();
  }
  state.counters["lost_share"] = 1.0 - got_total / sent_total;
  state.counters["lost_in_relay_queue"] = 1.0 - transport_total / sent_total;
}

// Resident memory of the whole process (client and relay), in kB.
double rss_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0 : 0;
}

// One connection carrying a million stream records, one per stream: what the resident set grows
// by between the end of a warm-up and the end of the run. Each peer-opened stream must be freed
// once read, or this grows by hundreds of bytes per record.
void BM_QuicStreamRecordsRss(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  constexpr std::size_t kWindow = 1000;
  constexpr std::uint64_t kWarmUp = 50'000;
  for (auto _ : state) {
    Feed feed;
    double before = 0;
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = client_cpu_seconds(feed.relay);
    while (sent < total) {
      feed.relay.send(feed.batch(kWindow, true));
      sent += kWindow;
      feed.settle(sent, 5000ms);
      if (feed.received->load() < sent) {
        state.SkipWithError("stream records went missing");
        return;
      }
      if (sent == kWarmUp) before = rss_kb();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.counters["rss_growth_kb"] = rss_kb() - before;
    state.counters["records_per_s"] = static_cast<double>(total) / spent.count();
    const double client_cpu = client_cpu_seconds(feed.relay) - cpu0;
    state.counters["client_cpu_us_per_record"] = 1e6 * client_cpu / static_cast<double>(total);
  }
}

}  // namespace

BENCHMARK(BM_QuicStreamRecordsRss)->Arg(1'000'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicDatagramRecords)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicStreamRecords)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicDatagramFlood)->Arg(20000)->Arg(100000)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
