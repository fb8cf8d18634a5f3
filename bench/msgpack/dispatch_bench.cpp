// Dispatch of depth records into a channel of the session's capacity, drained by a consumer task
// on another worker thread: records per second through one relay client's send path.
#include <benchmark/benchmark.h>

#include "quillon/feed_channels.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "test_support/l2_records.hpp"

namespace {

using namespace quillon;

constexpr int kBatch = 1000;

rt::Task<void> drain(rt::Receiver<DepthUpdate> rx) {
  while (auto u = co_await rx.recv()) benchmark::DoNotOptimize(u->size);
}

rt::Task<void> produce(FeedSenders& senders, const L2Message& proto) {
  for (int k = 0; k < kBatch; ++k) {
    L2Message m = proto;
    if (co_await ws_client::dispatch_l2_message(std::move(m), senders) != DispatchOutcome::Delivered) co_return;
  }
}

void BM_DispatchDepth(benchmark::State& state) {
  rt::Runtime runtime(2);
  auto ex = runtime.executor();
  FeedChannels channels = FeedChannels::create();
  FeedSenders& senders = channels.senders;
  auto consumer = rt::spawn(ex, drain(std::move(channels.receivers.depth)));
  const L2Message proto = test_records::typical_depth();

  for (auto _ : state) rt::block_on(ex, produce(senders, proto));
  state.SetItemsProcessed(state.iterations() * kBatch);

  { auto last = std::move(senders.depth); }
  rt::block_on(ex, consumer.join());
}
BENCHMARK(BM_DispatchDepth)->UseRealTime();

}  // namespace
