#pragma once
// One refresh as the depth pump makes it, repeated for as long as the benchmark runs: both sides
// aggregated at depth 50, the best prices and one statistics step.
#include <benchmark/benchmark.h>

#include "quillon/book.hpp"
#include "quillon/metrics.hpp"

namespace quillon::bench {

inline void refresh_while_running(benchmark::State& state, const L2Book& book) {
  MetricsTracker tracker;
  for (auto _ : state) {
    auto bids = L2Book::aggregate(book.bids, 50, BookSide::Bid);
    auto asks = L2Book::aggregate(book.asks, 50, BookSide::Ask);
    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    const MetricsSnapshot snap = tracker.update(bids, asks, best_bid);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(best_ask);
    benchmark::DoNotOptimize(snap);
  }
}

}  // namespace quillon::bench
