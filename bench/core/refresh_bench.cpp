// One depth refresh: both sides aggregated at depth 50, best prices and one statistics step.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_support/refresh.hpp"
#include "quillon/book.hpp"

namespace {

const char* const kExchanges[] = {"ARCA", "NSDQ", "EDGX"};

// Three rows per price level, one per exchange, with prices a little apart inside the level.
quillon::L2Book book_with(std::int32_t rows_per_side) {
  std::mt19937 rng(7);
  quillon::L2Book book("ABAT");
  for (std::int32_t p = 0; p < rows_per_side; ++p) {
    const int level = p / 3;
    const double jitter = (p % 3) * 0.00001;
    const auto size = static_cast<std::int64_t>(rng() % 5000 + 1);
    book.apply_update({p, quillon::DepthOperation::Insert, quillon::BookSide::Bid, 10.00 - level * 0.01 + jitter, size,
                       kExchanges[p % 3]});
    book.apply_update({p, quillon::DepthOperation::Insert, quillon::BookSide::Ask, 10.01 + level * 0.01 - jitter, size,
                       kExchanges[p % 3]});
  }
  return book;
}

void BM_Refresh(benchmark::State& state) {
  const quillon::L2Book book = book_with(static_cast<std::int32_t>(state.range(0)));
  quillon::bench::refresh_while_running(state, book);
  state.counters["rows"] = static_cast<double>(book.bids.size() + book.asks.size());
}
// Rows per side: 500 (a book of 1,000 rows) and 1,000 (1,000 rows on each side).
BENCHMARK(BM_Refresh)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
