#pragma once
// One feed session for the relay benchmarks: the seven channels at their session capacities and a
// shutdown watch, the depth channel drained by a task into the benchmark's sink, the others left to
// fill (the benchmarks send depth records only).
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "quillon/feed_channels.hpp"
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
  // The viewer's runtime: one worker per processor.
  rt::Runtime runtime;
  std::optional<rt::WatchSender<bool>> shutdown_tx;
  std::optional<rt::WatchReceiver<bool>> shutdown_rx;
  std::optional<rt::Sender<ControlCommand>> commands_tx;
  std::optional<rt::Receiver<ControlCommand>> commands_rx;
  std::optional<FeedSenders> senders;
  // The receivers of the channels nobody reads (all but depth, which the drain task took).
  std::optional<FeedReceivers> unread;
  // How long the client is given to wind down after the stop, before the runtime goes.
  std::chrono::milliseconds linger;

  explicit FeedBed(std::chrono::milliseconds linger_after_stop) : linger(linger_after_stop) {
    auto [stx, srx] = rt::watch(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    FeedChannels channels = FeedChannels::create();
    commands_tx.emplace(std::move(channels.control_tx));
    commands_rx.emplace(std::move(channels.control_rx));
    senders.emplace(std::move(channels.senders));
    unread.emplace(std::move(channels.receivers));
    rt::spawn(runtime.executor(), drain_into(std::move(unread->depth), sink));
  }

  FeedBed(const FeedBed&) = delete;
  FeedBed& operator=(const FeedBed&) = delete;

  ~FeedBed() {
    shutdown_tx->send(true);
    std::this_thread::sleep_for(linger);
  }
};

}  // namespace quillon::bench
