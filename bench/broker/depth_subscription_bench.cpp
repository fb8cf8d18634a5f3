// Depth rows per second from the fake gateway, over loopback TCP, through the TWS client and the
// depth subscription task into the depth channel, taken out as the depth pump would. Every row is
// counted on arrival, so a lost row shows as a failed run; the resident size after each round shows
// whether memory stays flat under the flood.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/depth_flood.hpp"
#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "quillon/ibkr.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace {

constexpr std::int64_t kRowsPerRound = 200'000;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

rt::Task<std::int64_t> take(rt::Receiver<quillon::DepthUpdate>& rx, std::int64_t n) {
  std::int64_t got = 0;
  std::int64_t checksum = 0;
  while (got < n) {
    std::optional<quillon::DepthUpdate> u = co_await rx.recv();
    if (!u) break;
    checksum += u->size;
    ++got;
  }
  benchmark::DoNotOptimize(checksum);
  co_return got;
}

void BM_DepthRowsThroughSubscription(benchmark::State& state) {
  // The viewer's runtime: one worker per processor.
  rt::Runtime runtime;
  fake_tws::Gateway gw;
  quillon::Args args;
  args.host = "127.0.0.1";
  args.port = gw.port();
  quillon::Result<tws::Session> session = rt::block_on(runtime.executor(), quillon::ibkr::connect(runtime.executor(), args));
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  rt::Receiver<quillon::DepthUpdate> rx = quillon::ibkr::subscribe_depth(runtime.executor(), *session, "BENCH", 10);
  std::optional<fake_tws::Fields> request = gw.wait_for("10");
  if (!request) {
    state.SkipWithError("the gateway saw no depth request");
    return;
  }
  const std::vector<std::uint8_t> bytes = quillon::bench::depth_flood(gw, std::stoi(request->at(2)), kRowsPerRound);

  // Allocators and socket buffers settle during the first rounds; growth is measured after them.
  constexpr int kWarmRounds = 5;
  long warm_rss = 0;
  long last_rss = 0;
  int round = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    gw.send_raw(bytes);
    const std::int64_t got = rt::block_on(runtime.executor(), take(rx, kRowsPerRound));
    if (got != kRowsPerRound) {
      state.SkipWithError("rows were lost");
      break;
    }
    rows += got;
    last_rss = resident_kib();
    if (++round == kWarmRounds) warm_rss = last_rss;
  }
  state.SetItemsProcessed(rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["rss_warm_kib"] = static_cast<double>(warm_rss);
  state.counters["rss_growth_after_warm_kib"] = static_cast<double>(last_rss - warm_rss);
}
BENCHMARK(BM_DepthRowsThroughSubscription)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
