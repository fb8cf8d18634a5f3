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

// Updates across ten levels a side, with and without a market maker, as smart depth sends them.
std::vector<std::uint8_t> flood(const fake_tws::Gateway& gw, std::int32_t req) {
  static const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  std::vector<std::uint8_t> bytes;
  for (std::int64_t i = 0; i < kRowsPerRound; ++i) {
    const int position = static_cast<int>(i % 10);
    const int side = static_cast<int>((i / 10) % 2);
    const double price = side == 1 ? 99.99 - 0.01 * position : 100.01 + 0.01 * position;
    const std::string size = std::to_string(100 * (1 + i % 37));
    const fake_tws::Fields frame = i % 4 == 0 ? gw.depth_row(req, position, 1, side, price, size)
                                              : gw.depth_row_mm(req, position, venues[i % 5], 1, side, price, size, true);
    const std::vector<std::uint8_t> one = fake_tws::Gateway::encode(frame);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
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
  rt::Runtime runtime(2);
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
  const std::vector<std::uint8_t> bytes = flood(gw, std::stoi(request->at(2)));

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
