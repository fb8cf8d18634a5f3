#pragma once
// A WebSocket relay client started the way the connect sequence starts it, with the seven
// channels at their session capacities and a shutdown watch, plus helpers to wait on what it does.
#include "../../feed_session.hpp"
#include "log/log.hpp"
#include "quillon/ws_client.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quillon::testing {

using namespace std::chrono_literals;

inline L2Message depth_at(std::int32_t position, std::int64_t size = 500) {
  return L2Message{L2Message::Depth{"ABAT", position, 0, "bid", 3.25, size, "NSDQ"}};
}

inline bool is_close_without_code(const FakeWsRelay::Frame& f) {
  return f.kind == FakeWsRelay::Frame::Kind::Close && !f.close_code && f.data.empty();
}

inline constexpr const char* target = "quillon::ws_client";

struct WsSession : FeedSession {
  explicit WsSession(std::size_t depth_capacity = 1000) : FeedSession(depth_capacity) {}

  void start(const std::string& url, bool luld_enabled = false, std::string symbol = "ABAT") {
    handle = ws_client::subscribe(runtime.executor(), std::move(symbol), url, *shutdown_rx, std::move(*senders),
                                  std::move(*commands_rx), luld_enabled);
    senders.reset();
    commands_rx.reset();
  }
};

// Waits for an exact log line of the client's target.
inline bool logged(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& message,
                   std::chrono::milliseconds limit = patience) {
  return eventually([&] { return capture.contains(level, target, message); }, limit);
}

}  // namespace quillon::testing
