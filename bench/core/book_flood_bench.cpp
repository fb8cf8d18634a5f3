// A side whose positions a peer picked to fall into one run of index slots under a fixed
// multiplicative hash, against the same number of random positions: the cost of one update of a
// present row, and of one delete with the insert that refills the position.
// Args: rows on the side, 0 for random positions or 1 for the picked ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "quillon/book.hpp"

namespace {

using quillon::BookSide;
using quillon::DepthOperation;
using quillon::DepthUpdate;

// Every position whose product with the 64-bit golden-ratio constant has its top 15 bits clear: in
// any table of up to 2^18 slots (100,000 rows at half load) they share the first eight homes.
const std::vector<std::int32_t>& picked_positions() {
  static const std::vector<std::int32_t> positions = [] {
    std::vector<std::int32_t> out;
    std::uint64_t product = 0;
    for (std::uint64_t p = 0; p < (std::uint64_t{1} << 32); ++p, product += 0x9E3779B97F4A7C15ULL) {
      if (product >> 49 == 0) out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(p)));
    }
    return out;
  }();
  return positions;
}

std::vector<std::int32_t> random_positions(std::size_t count) {
  std::mt19937 rng(5);
  std::unordered_set<std::int32_t> seen;
  std::vector<std::int32_t> out;
  while (out.size() < count) {
    const auto p = static_cast<std::int32_t>(rng());
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::vector<std::int32_t> positions_for(const benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  if (state.range(1) == 0) return random_positions(count);
  const auto& picked = picked_positions();
  return {picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(std::min(count, picked.size()))};
}

DepthUpdate ask_row(std::int32_t position, DepthOperation op, std::int64_t size) {
  return {position, op, BookSide::Ask, 10.0 + static_cast<double>(position & 0xff) * 0.01, size, "ARCA"};
}

// The book filled with one ask row per position, and a shuffled walk over the positions.
struct Flooded {
  quillon::L2Book book{"ABAT"};
  std::vector<std::int32_t> walk;
};

Flooded flooded(const benchmark::State& state) {
  Flooded f;
  f.walk = positions_for(state);
  for (std::int32_t p : f.walk) f.book.apply_update(ask_row(p, DepthOperation::Insert, 100));
  std::mt19937 rng(9);
  std::shuffle(f.walk.begin(), f.walk.end(), rng);
  return f;
}

void BM_FloodedSideUpdate(benchmark::State& state) {
  Flooded f = flooded(state);
  std::size_t i = 0;
  std::int64_t size = 1;
  for (auto _ : state) {
    f.book.apply_update(ask_row(f.walk[i], DepthOperation::Update, size));
    if (++i == f.walk.size()) i = 0;
    size = size % 5000 + 1;
  }
  benchmark::DoNotOptimize(f.book.update_count);
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(f.book.asks.size());
}

// One iteration is a pair: the row goes and comes back, so the side keeps its size.
void BM_FloodedSideDeleteInsert(benchmark::State& state) {
  Flooded f = flooded(state);
  std::size_t i = 0;
  for (auto _ : state) {
    f.book.apply_update(ask_row(f.walk[i], DepthOperation::Delete, 0));
    f.book.apply_update(ask_row(f.walk[i], DepthOperation::Insert, 100));
    if (++i == f.walk.size()) i = 0;
  }
  benchmark::DoNotOptimize(f.book.update_count);
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(f.book.asks.size());
}

BENCHMARK(BM_FloodedSideUpdate)->ArgsProduct({{20'000, 100'000}, {0, 1}})->ArgNames({"rows", "picked"});
BENCHMARK(BM_FloodedSideDeleteInsert)->ArgsProduct({{20'000, 100'000}, {0, 1}})->ArgNames({"rows", "picked"});

}  // namespace
