#pragma once
// One feed session for the relay benchmarks: the seven channels at their session capacities and a
// shutdown watch, the depth channel drained by a task into the benchmark's sink, the others left to
// fill (the benchmarks send depth records only).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/channels.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace quillon::bench {

template <class Sink>
rt::Task<void> drain_into(rt::Receiver<DepthUpdate> rx, Sink& sink) {
  for (;;) {
    std::optional<DepthUpdate> update = co_await rx.recv();
    if (!update) co_return;
    sink.take(*update);
  }
}

// `Sink` has `void take(const DepthUpdate&)`, called on the runtime's threads.
template <class Sink>
struct FeedBed {
  // Declared first so that it outlives the runtime, whose drain task writes into it.
  Sink sink;
  rt::Runtime runtime{2};
  std::optional<rt::WatchSender<bool>> shutdown_tx;
  std::optional<rt::WatchReceiver<bool>> shutdown_rx;
  std::optional<rt::Sender<ControlCommand>> commands_tx;
  std::optional<rt::Receiver<ControlCommand>> commands_rx;
  std::optional<FeedSenders> senders;
  std::vector<std::shared_ptr<void>> keep;  // receivers of the channels nobody reads
  // How long the client is given to wind down after the stop, before the runtime goes.
  std::chrono::milliseconds linger;

  explicit FeedBed(std::chrono::milliseconds linger_after_stop) : linger(linger_after_stop) {
    auto [stx, srx] = rt::watch(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    auto [ctx, crx] = rt::channel<ControlCommand>(kControlCapacity);
    commands_tx.emplace(std::move(ctx));
    commands_rx.emplace(std::move(crx));
    auto [dtx, drx] = rt::channel<DepthUpdate>(kDepthCapacity);
    auto [ttx, trx] = rt::channel<TradeUpdate>(kTradesCapacity);
    auto [vtx, vrx] = rt::channel<RtVolumeUpdate>(kVolumeCapacity);
    auto [ctx2, crx2] = rt::channel<CompanyInfo>(kCompanyCapacity);
    auto [stx2, srx2] = rt::channel<std::string>(kDepthStatusCapacity);
    auto [ltx, lrx] = rt::channel<LuldUpdate>(kLuldCapacity);
    keep.push_back(std::make_shared<rt::Receiver<TradeUpdate>>(std::move(trx)));
    keep.push_back(std::make_shared<rt::Receiver<RtVolumeUpdate>>(std::move(vrx)));
    keep.push_back(std::make_shared<rt::Receiver<CompanyInfo>>(std::move(crx2)));
    keep.push_back(std::make_shared<rt::Receiver<std::string>>(std::move(srx2)));
    keep.push_back(std::make_shared<rt::Receiver<LuldUpdate>>(std::move(lrx)));
    senders.emplace(FeedSenders{std::move(dtx), std::move(ttx), std::move(vtx), std::move(ctx2), std::move(stx2),
                                std::move(ltx)});
    rt::spawn(runtime.executor(), drain_into(std::move(drx), sink));
  }

  FeedBed(const FeedBed&) = delete;
  FeedBed& operator=(const FeedBed&) = delete;

  ~FeedBed() {
    shutdown_tx->send(true);
    std::this_thread::sleep_for(linger);
  }
};

}  // namespace quillon::bench
