// Cost of applying one row change to a book of 1,000 rows.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <vector>

#include "quillon/book.hpp"

namespace {

constexpr std::int32_t kRowsPerSide = 500;
const char* const kExchanges[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX"};

quillon::DepthUpdate make_row(std::mt19937& rng, quillon::BookSide side, std::int32_t position,
                              quillon::DepthOperation op) {
  const double base = side == quillon::BookSide::Bid ? 10.00 - position * 0.0033 : 10.01 + position * 0.0033;
  return {position, op, side, base, static_cast<std::int64_t>(rng() % 5000 + 1), kExchanges[rng() % 5]};
}

// A cycle of changes that ends with the same rows occupied as it began: per block of ten, six updates of
// present rows, two deletes and two inserts that refill the deleted positions.
std::vector<quillon::DepthUpdate> change_cycle(std::mt19937& rng, std::size_t blocks) {
  std::vector<quillon::DepthUpdate> out;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::deque<std::pair<quillon::BookSide, std::int32_t>> freed;
    for (int i = 0; i < 10; ++i) {
      const auto side = rng() % 2 ? quillon::BookSide::Bid : quillon::BookSide::Ask;
      if (i < 6) {
        out.push_back(make_row(rng, side, static_cast<std::int32_t>(rng() % kRowsPerSide),
                               quillon::DepthOperation::Update));
      } else if (i < 8) {
        // Positions of one block differ, so a delete never hits a row this block already freed.
        const auto position = static_cast<std::int32_t>((b * 7 + static_cast<std::size_t>(i) * 131) % kRowsPerSide);
        out.push_back(make_row(rng, side, position, quillon::DepthOperation::Delete));
        freed.emplace_back(side, position);
      } else {
        const auto [s, position] = freed.front();
        freed.pop_front();
        out.push_back(make_row(rng, s, position, quillon::DepthOperation::Insert));
      }
    }
  }
  return out;
}

void BM_ApplyUpdate(benchmark::State& state) {
  std::mt19937 rng(42);
  quillon::L2Book book("ABAT");
  for (std::int32_t p = 0; p < kRowsPerSide; ++p) {
    book.apply_update(make_row(rng, quillon::BookSide::Bid, p, quillon::DepthOperation::Insert));
    book.apply_update(make_row(rng, quillon::BookSide::Ask, p, quillon::DepthOperation::Insert));
  }
  const std::vector<quillon::DepthUpdate> cycle = change_cycle(rng, 1024);
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(cycle[i]);  // the copy stands for the record taken off the channel
    if (++i == cycle.size()) i = 0;
  }
  benchmark::DoNotOptimize(book.update_count);
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(book.bids.size() + book.asks.size());
}
BENCHMARK(BM_ApplyUpdate);

}  // namespace
