// L2Envelope::decode of the records the relay sends most: a nine-entry depth record, and a
// snapshot of 50 rows per side.
#include <benchmark/benchmark.h>

#include "quillon/l2_types.hpp"
#include "test_support/l2_records.hpp"

namespace {

void decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto env = quillon::L2Envelope::decode(bytes);
    if (!env.ok()) state.SkipWithError(env.error().message().c_str());
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["record_bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeDepth(benchmark::State& state) {
  decode(state, quillon::test_records::encode_envelope(1234, quillon::test_records::typical_depth()));
}
BENCHMARK(BM_DecodeDepth);

void BM_DecodeSnapshot50(benchmark::State& state) {
  decode(state, quillon::test_records::encode_envelope(1234, quillon::test_records::snapshot_of(50)));
}
BENCHMARK(BM_DecodeSnapshot50);

}  // namespace
