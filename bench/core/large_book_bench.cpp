// A book fed a million rows at distinct positions: the rate of inserts at every size on the way (the
// slowest stretch counts, since a stall there backs up the feed), the cost of one refresh per row,
// and the memory a row takes. Past L2Book::kMaxRowsPerSide rows a side the rest are refused, which
// the "rows" counters show.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support/refresh.hpp"
#include "quillon/book.hpp"

namespace {

using quillon::BookSide;
using quillon::DepthOperation;
using quillon::DepthUpdate;

const char* const kExchanges[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEXG", "MEMX", "NYSE", "AMEX"};

// Row i of a book whose rows alternate between the sides, each at its own position, with
// `rows_per_level` rows sharing a cent-wide price level.
DepthUpdate row(std::int64_t i, std::int64_t rows_per_level) {
  const auto side = i % 2 == 0 ? BookSide::Bid : BookSide::Ask;
  const std::int64_t n = i / 2;
  // Scattered positions, as a relay numbering rows of a deep book would not hand them out in order.
  const auto position = static_cast<std::int32_t>((n * 2654435761LL) & 0x7fffffff);
  const double level = static_cast<double>(n / rows_per_level) * 0.01;
  const double jitter = static_cast<double>(n % rows_per_level) * 0.00001;
  const double price = side == BookSide::Bid ? 5000.0 - level + jitter : 5000.01 + level - jitter;
  return {position, DepthOperation::Insert, side, price, 100 + (n * 37) % 900, kExchanges[n % 8]};
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Fills a book from empty to N rows, timing every stretch of 10,000 inserts.
void BM_InsertDistinctRows(benchmark::State& state) {
  const std::int64_t total = state.range(0);
  constexpr std::int64_t kStretch = 10'000;
  std::vector<DepthUpdate> updates;
  updates.reserve(static_cast<std::size_t>(total));
  for (std::int64_t i = 0; i < total; ++i) updates.push_back(row(i, 3));
  double seconds = 0.0;
  double slowest = 0.0;
  double bytes_per_row = 0.0;
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    auto book = std::make_unique<quillon::L2Book>("ABAT");
    seconds = 0.0;
    slowest = 0.0;
    for (std::int64_t from = 0; from < total; from += kStretch) {
      const std::int64_t to = std::min(total, from + kStretch);
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = from; i < to; ++i) book->apply_update(updates[static_cast<std::size_t>(i)]);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds += took;
      slowest = std::max(slowest, took / static_cast<double>(to - from));
    }
    bytes_per_row = static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(total);
    benchmark::DoNotOptimize(book->update_count);
    state.SetIterationTime(seconds);
    state.PauseTiming();
    book.reset();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = static_cast<double>(total) / seconds;
  state.counters["slowest_stretch_rows_per_s"] = 1.0 / slowest;
  state.counters["bytes_per_row"] = bytes_per_row;
}
BENCHMARK(BM_InsertDistinctRows)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One refresh as the depth pump makes it: both sides at depth 50, best prices, one statistics step.
// Args: rows in the book, rows per price level (1: every row a level of its own).
void BM_RefreshLargeBook(benchmark::State& state) {
  const std::int64_t total = state.range(0);
  quillon::L2Book book("ABAT");
  for (std::int64_t i = 0; i < total; ++i) book.apply_update(row(i, state.range(1)));
  quillon::bench::refresh_while_running(state, book);
  const double rows = static_cast<double>(book.bids.size() + book.asks.size());
  state.counters["rows"] = rows;
  // Seconds per row, shown with its SI prefix (n = nanoseconds per row).
  state.counters["s_per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshLargeBook)
    ->Args({10'000, 3})
    ->Args({100'000, 3})
    ->Args({1'000'000, 3})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
