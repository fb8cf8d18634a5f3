// Decoding one depth row with market maker (the frame smart depth brings most often), and depth
// rows per second from the fake gateway through one subscription over loopback TCP.
#include "fake_tws/gateway.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "tws/codec.hpp"
#include "tws/session.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_DecodeDepthRowWithMarketMaker(benchmark::State& state) {
  const auto frame = fake_tws::Gateway::encode({"13", "1", "7", "3", "NSDQ", "1", "1", "189.52", "300", "1"});
  const std::span<const std::uint8_t> payload(frame.data() + 4, frame.size() - 4);
  tws::wire::Message msg;
  for (auto _ : state) {
    auto err = tws::wire::decode(payload, 178, msg);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDepthRowWithMarketMaker);

void BM_DepthRowsThroughASubscription(benchmark::State& state) {
  constexpr int kRows = 200000;
  rt::Runtime runtime(2);
  fake_tws::Gateway gw;
  auto session = rt::block_on(runtime.executor(), [&]() -> rt::Task<tws::Result<tws::Session>> {
    co_return co_await tws::connect(runtime.executor(), gw.address(), 1);
  }());
  if (!session) throw std::runtime_error(session.error().message());
  auto depth = rt::block_on(runtime.executor(), [&]() -> rt::Task<tws::Result<tws::DepthStream>> {
    co_return co_await session->market_depth(tws::stock_contract("AAPL"), 10, true);
  }());
  if (!depth || !gw.wait_for("10")) throw std::runtime_error("no depth request");
  std::vector<std::uint8_t> burst;
  for (int k = 0; k < kRows; ++k) {
    auto f = fake_tws::Gateway::encode(gw.depth_row_mm(depth->request_id(), k % 10, "NSDQ", 1, k & 1,
                                                       100.0 + (k % 50) * 0.01, "300", true));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  long rss_first = 0, rss_last = 0;
  int round = 0;
  for (auto _ : state) {
    gw.send_raw(burst);
    const int taken = rt::block_on(runtime.executor(), [&]() -> rt::Task<int> {
      int n = 0;
      for (int k = 0; k < kRows; ++k)
        if (std::holds_alternative<tws::DepthRowMm>(co_await depth->next())) ++n;
      co_return n;
    }());
    if (taken != kRows) throw std::runtime_error("rows lost");
    (++round == 1 ? rss_first : rss_last) = rss_kib();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
  state.counters["rss_first_kib"] = static_cast<double>(rss_first);
  state.counters["rss_last_kib"] = static_cast<double>(rss_last ? rss_last : rss_first);
}
BENCHMARK(BM_DepthRowsThroughASubscription)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
