// The depth pump's two costs: one refresh of the view (aggregate both sides, statistics, payload
// JSON) and the steady flow of updates from the depth channel into the book under a flood.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "bench_support/counting_handle.hpp"
#include "pumps.hpp"
#include "quillon/channels.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "state.hpp"

namespace {

using quillon::BookSide;
using quillon::DepthOperation;
using quillon::DepthUpdate;

const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEXG", "MEMX", "NYSE", "AMEX"};

// 1,000 rows, 500 a side, five rows a price level in the neighbourhood of the touch.
quillon::L2Book book_of_1000_rows() {
  quillon::L2Book book("ABAT");
  for (int i = 0; i < 500; ++i) {
    double offset = 0.01 * (i / 5);
    book.apply_update({i, DepthOperation::Insert, BookSide::Bid, 100.0 - offset, 100 + (i * 37) % 900, kExchanges[i % 8]});
    book.apply_update({i, DepthOperation::Insert, BookSide::Ask, 100.01 + offset, 100 + (i * 53) % 900, kExchanges[(i + 3) % 8]});
  }
  return book;
}

void BM_RefreshDepth50Over1000Rows(benchmark::State& state) {
  quillon::L2Book book = book_of_1000_rows();
  quillon::MetricsTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : state) {
    quillon_gui::BookView view = quillon_gui::view_book(book, 50);
    quillon::MetricsSnapshot stats = tracker.update(view.bids, view.asks, view.best_bid);
    std::string json = quillon_gui::to_json(quillon_gui::make_depth_payload(std::move(view), stats, 1.5e6, 100.004));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RefreshDepth50Over1000Rows)->Unit(benchmark::kMicrosecond);

rt::Task<void> produce(rt::Sender<DepthUpdate> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto position = static_cast<std::int32_t>(i % 1000);
    DepthUpdate u{position % 500, DepthOperation::Update, position < 500 ? BookSide::Bid : BookSide::Ask,
                  position < 500 ? 100.0 - 0.01 * (position % 50) : 100.01 + 0.01 * (position % 50),
                  static_cast<std::int64_t>(100 + i % 900), kExchanges[i % 8]};
    if (!co_await tx.send(std::move(u))) co_return;
  }
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct PumpRun {
  double seconds = 0.0;
  std::uint64_t refreshes = 0;
};

// One depth pump on a fresh application state, fed by `produce` through a channel of the session's
// bound: the producer ends, the channel closes once drained, and the pump ends by itself.
// `at_start` runs just before the clock starts.
template <class Produce, class AtStart>
PumpRun run_pump(rt::Runtime& runtime, Produce produce_into, AtStart at_start) {
  const quillon_gui::AppSettings settings{"ws://127.0.0.1:1/ws", std::nullopt, "ws", "quic://127.0.0.1:1",
                                          "quic://127.0.0.1:1", ""};
  auto app_state = std::make_shared<quillon_gui::AppState>(runtime.executor(), settings, 50, 10, false);
  auto app = std::make_shared<quillon::bench::CountingHandle>();
  auto [tx, rx] = rt::channel<DepthUpdate>(quillon::kDepthCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  at_start();
  const auto start = std::chrono::steady_clock::now();
  rt::JoinHandle pump =
      rt::spawn(runtime.executor(), quillon_gui::ws_depth_background(app, app_state, std::move(rx), std::move(stop_rx)));
  rt::spawn(runtime.executor(), produce_into(std::move(tx)));
  rt::block_on(runtime.executor(), pump.join());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return PumpRun{seconds, app->emitted.load()};
}

// Every update is awaited into the bounded channel and applied, none dropped; the peak memory
// must not grow with the number of updates.
void BM_FloodThroughDepthPump(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  rt::Runtime runtime;
  PumpRun run;
  long rss_before = 0;
  long rss_after = 0;
  for (auto _ : state) {
    run = run_pump(
        runtime, [count](rt::Sender<DepthUpdate> tx) { return produce(std::move(tx), count); },
        [&] { rss_before = peak_rss_kb(); });
    rss_after = peak_rss_kb();
    state.SetIterationTime(run.seconds);
  }
  state.counters["updates_per_s"] = static_cast<double>(count) / run.seconds;
  state.counters["peak_rss_MB"] = static_cast<double>(rss_after) / 1024.0;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
  state.counters["emitted"] = static_cast<double>(run.refreshes);
}
BENCHMARK(BM_FloodThroughDepthPump)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// Every record inserts a row at a position of its own, so the book grows to `count` rows (at most
// L2Book::kMaxRowsPerSide a side; the records past it are refused) while the refreshes keep running
// on their 100 ms tick over the whole of it.
rt::Task<void> produce_distinct(rt::Sender<DepthUpdate> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool bid = i % 2 == 0;
    const std::uint64_t n = i / 2;
    const auto position = static_cast<std::int32_t>((n * 2654435761ULL) & 0x7fffffff);
    const double level = static_cast<double>(n / 3) * 0.01;
    DepthUpdate u{position, DepthOperation::Insert, bid ? BookSide::Bid : BookSide::Ask,
                  bid ? 5000.0 - level : 5000.01 + level, static_cast<std::int64_t>(100 + n % 900), kExchanges[n % 8]};
    if (!co_await tx.send(std::move(u))) co_return;
  }
}

void BM_DistinctRowsThroughDepthPump(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  rt::Runtime runtime;
  PumpRun run;
  for (auto _ : state) {
    run = run_pump(
        runtime, [count](rt::Sender<DepthUpdate> tx) { return produce_distinct(std::move(tx), count); }, [] {});
    state.SetIterationTime(run.seconds);
  }
  state.counters["rows_per_s"] = static_cast<double>(count) / run.seconds;
  state.counters["emitted"] = static_cast<double>(run.refreshes);
}
BENCHMARK(BM_DistinctRowsThroughDepthPump)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
