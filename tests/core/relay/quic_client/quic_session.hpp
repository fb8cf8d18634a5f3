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

#include "../../feed_session.hpp"
#include "../../scoped_timings.hpp"
#include "log/log.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/detail/quic_client_timings.hpp"
#include "quillon/quic_client.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "quillon::quic_client";

using QuicClientTimingsFor =
    ScopedTimings<quic_client::detail::QuicClientTimings, &quic_client::detail::replace_timings>;

inline bool logged(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& message,
                   std::chrono::milliseconds limit = kPatience) {
  return eventually([&] { return capture.contains(level, kTarget, message); }, limit);
}

inline L2Message depth_at(std::int32_t position, std::int64_t size = 500) {
  return L2Message{L2Message::Depth{"ABAT", position, 1, "bid", 3.25, size, "NSDQ"}};
}

struct QuicSession : FeedSession {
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
    return std::async(std::launch::async, [this, url, api_key, luld_enabled] {
      quic_client::Commands commands{std::move(*commands_rx)};
      commands_rx.reset();
      return rt::block_on(runtime.executor(), quic_client::connect_and_run(url, api_key, "ABAT", luld_enabled, *senders,
                                                                           commands, *shutdown_rx));
    });
  }
};

// The message of a finished connection attempt, or "ok".
inline std::string outcome(std::future<Status>& done, std::chrono::milliseconds limit = kPatience) {
  if (done.wait_for(limit) != std::future_status::ready) return "still running";
  const Status st = done.get();
  return st ? "ok" : st.error().message();
}

}  // namespace quillon::testing
