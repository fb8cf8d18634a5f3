/*
 * Test harness around the quic_client entry points. The constructor creates every channel end; the
 * receivers stay on the session so tests can read what the client emits, and the senders are
 * bundled as `FeedSenders`. A session is driven either by `start`, which hands the senders and
 * command receiver to `quic_client::subscribe` on the session's runtime, or by `run_once`, which
 * runs one `connect_and_run` on its own thread while the session keeps ownership of the senders.
 * Both consume `commands_rx`, so a session supports only one of them, once. Shutdown goes through
 * the watch, and destruction waits a bounded time for the subscribed task.
 */
#pragma once
// A QUIC relay client started the way the connect sequence starts it, with the seven channels at
// their session capacities and a shutdown watch, plus helpers to wait on what it does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/quic_client.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

inline constexpr const char* target = "quillon::quic_client";

// Polls every 2ms. The condition is checked before the deadline, so a condition that is already
// true succeeds even with a zero limit.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline bool logged(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& message,
                   std::chrono::milliseconds limit = 5s) {
  // Only lines logged under the quic_client target match.
  return eventually([&] { return capture.contains(level, target, message); }, limit);
}

// Wraps the message in an envelope carrying the given sequence number.
inline std::vector<std::uint8_t> record(std::uint64_t seq, const L2Message& message) {
  return test_records::encode_envelope(seq, message);
}

inline L2Message depth_at(std::int32_t position, std::int64_t size = 500) {
  return L2Message{L2Message::Depth{"ABAT", position, 1, "bid", 3.25, size, "NSDQ"}};
}

inline L2Message trade_of(std::int64_t size) {
  return L2Message{L2Message::Trade{"ABAT", "14:30:05", 3.26, size, "ARCA"}};
}

struct QuicSession {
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
  // Set only by `start`; `finished` and the destructor poll it.
  rt::JoinHandle handle;

  QuicSession() {
    auto [stx, srx] = rt::watch(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    auto [ctx, crx] = rt::channel<ControlCommand>(16);
    commands_tx.emplace(std::move(ctx));
    commands_rx.emplace(std::move(crx));
    auto [dtx, drx] = rt::channel<DepthUpdate>(1000);
    auto [ttx, trx] = rt::channel<TradeUpdate>(1000);
    auto [vtx, vrx] = rt::channel<RtVolumeUpdate>(200);
    auto [ctx2, crx2] = rt::channel<CompanyInfo>(4);
    auto [stx2, srx2] = rt::channel<std::string>(16);
    auto [ltx, lrx] = rt::channel<LuldUpdate>(50);
    depth.emplace(std::move(drx));
    trades.emplace(std::move(trx));
    volume.emplace(std::move(vrx));
    company.emplace(std::move(crx2));
    depth_status.emplace(std::move(srx2));
    luld.emplace(std::move(lrx));
    senders.emplace(
        FeedSenders{std::move(dtx), std::move(ttx), std::move(vtx), std::move(ctx2), std::move(stx2), std::move(ltx)});
  }

  ~QuicSession() {
    // The owner of the watch always sets it before letting it go.
    if (shutdown_tx) shutdown_tx->send(true);
    // The result is ignored; the wait is capped at 10s so a client that never finishes cannot hold
    // the test's teardown forever.
    eventually([&] { return handle.is_finished(); }, 10s);
  }

  // Requires that neither `start` nor `run_once` has run yet, since it dereferences `senders` and
  // `commands_rx` and then empties both.
  void start(const std::string& url, std::optional<std::string> api_key = std::string("k3y"), bool luld_enabled = false,
             std::string symbol = "ABAT") {
    handle = quic_client::subscribe(runtime.executor(), std::move(symbol), url, std::move(api_key), *shutdown_rx,
                                    std::move(*senders), std::move(*commands_rx), luld_enabled);
    senders.reset();
    commands_rx.reset();
  }

  // One connection run directly, on its own thread; the session keeps its senders and commands.
  std::future<Status> run_once(const std::string& url, std::optional<std::string> api_key = std::string("k3y"),
                               bool luld_enabled = false) {
    // The task holds `this`, so the session must outlive the returned future's completion.
    return std::async(std::launch::async, [this, url, api_key, luld_enabled] {
      quic_client::Commands commands{std::move(*commands_rx)};
      commands_rx.reset();
      // `senders` and `shutdown_rx` are passed by reference, so the session keeps them and its
      // receivers can still be read after the run ends.
      return rt::block_on(runtime.executor(), quic_client::connect_and_run(url, api_key, "ABAT", luld_enabled, *senders,
                                                                           commands, *shutdown_rx));
    });
  }

  void stop() { shutdown_tx->send(true); }
  bool finished(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return handle.is_finished(); }, limit);
  }

  template <class T>
  std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
    // An empty result from the timeout means nothing arrived within the limit.
    auto got = rt::block_on(runtime.executor(), rt::timeout(limit, rx.recv()));
    if (!got) return std::nullopt;
    return std::move(*got);
  }
};

// The message of a finished connection attempt, or "ok".
inline std::string outcome(std::future<Status>& done, std::chrono::seconds limit = 15s) {
  // A run that has not finished within the limit is reported as text instead of blocking the test
  // on `get`.
  if (done.wait_for(limit) != std::future_status::ready) return "still running";
  const Status st = done.get();
  return st ? "ok" : st.error().message();
}

}  // namespace quillon::testing
