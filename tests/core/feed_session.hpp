#pragma once
// What the QUIC and WebSocket client tests share: the seven channels at their session capacities and
// a shutdown watch, held the way the connect sequence holds them, plus helpers to wait on a client.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/book.hpp"
#include "quillon/channels.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/runtime.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

// How long a test waits for something that must happen. A busy two-core machine running the
// sanitizer builds side by side can take seconds for what takes milliseconds when idle; only a
// fault takes this long.
inline constexpr std::chrono::milliseconds kPatience = 30s;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::vector<std::uint8_t> record(std::uint64_t seq, const L2Message& message) {
  return test_records::encode_envelope(seq, message);
}

inline L2Message trade_of(std::int64_t size) {
  return L2Message{L2Message::Trade{"ABAT", "14:30:05", 3.26, size, "ARCA"}};
}

struct FeedSession {
  rt::Runtime runtime{2};
  std::optional<rt::WatchSender<bool>> shutdown_tx;
  std::optional<rt::WatchReceiver<bool>> shutdown_rx;
  std::optional<rt::Sender<ControlCommand>> commands_tx;
  std::optional<rt::Receiver<ControlCommand>> commands_rx;
  std::optional<rt::Receiver<DepthUpdate>> depth;
  std::optional<rt::Receiver<TradeUpdate>> trades;
  std::optional<rt::Receiver<RtVolumeUpdate>> volume;
  std::optional<rt::Receiver<CompanyInfo>> company;
  std::optional<rt::Receiver<std::string>> depth_status;
  std::optional<rt::Receiver<LuldUpdate>> luld;
  std::optional<FeedSenders> senders;
  rt::JoinHandle handle;

  explicit FeedSession(std::size_t depth_capacity = kDepthCapacity) {
    auto [stx, srx] = rt::watch(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    FeedChannels channels = FeedChannels::create(depth_capacity);
    commands_tx.emplace(std::move(channels.control_tx));
    commands_rx.emplace(std::move(channels.control_rx));
    depth.emplace(std::move(channels.receivers.depth));
    trades.emplace(std::move(channels.receivers.trades));
    volume.emplace(std::move(channels.receivers.volume));
    company.emplace(std::move(channels.receivers.company));
    depth_status.emplace(std::move(channels.receivers.depth_status));
    luld.emplace(std::move(channels.receivers.luld));
    senders.emplace(std::move(channels.senders));
  }

  ~FeedSession() {
    // The owner of the watch always sets it before letting it go.
    if (shutdown_tx) shutdown_tx->send(true);
    eventually([&] { return handle.is_finished(); }, kPatience);
  }

  void stop() { shutdown_tx->send(true); }
  bool finished(std::chrono::milliseconds limit = kPatience) {
    return eventually([&] { return handle.is_finished(); }, limit);
  }

  // The next value of a channel, waiting up to `limit`; nullopt on time-out or a closed channel.
  template <class T>
  std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds limit = kPatience) {
    auto got = rt::block_on(runtime.executor(), rt::timeout(limit, rx.recv()));
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // True once the channel is closed (every sender gone), draining what is left.
  template <class T>
  bool closed(rt::Receiver<T>& rx, std::chrono::milliseconds limit = kPatience) {
    return eventually(
        [&] {
          while (rx.try_recv()) {
          }
          return rx.is_closed();
        },
        limit);
  }

  // The depth updates sent before the print of `marker_size` (which the relay sends right after
  // them: the client dispatches in arrival order, so they are all in their channel by then), in
  // order; nullopt when the print does not come.
  std::optional<std::vector<DepthUpdate>> depth_before_print(std::int64_t marker_size,
                                                             std::chrono::milliseconds limit = kPatience) {
    for (;;) {
      auto t = next(*trades, limit);
      if (!t) return std::nullopt;
      if (t->size == marker_size) break;
    }
    std::vector<DepthUpdate> got;
    while (auto d = depth->try_recv()) got.push_back(std::move(*d));
    return got;
  }
};

// The positions a side of the book holds, in order.
inline std::vector<std::int32_t> positions(const BookRows& rows) {
  std::vector<std::int32_t> out;
  for (const auto& [position, entry] : rows) out.push_back(position);
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::int32_t> positions_up_to(std::int32_t count) {
  std::vector<std::int32_t> out;
  for (std::int32_t p = 0; p < count; ++p) out.push_back(p);
  return out;
}

}  // namespace quillon::testing
