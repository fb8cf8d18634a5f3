#pragma once
// A WebSocket relay client started the way the connect sequence starts it, with the seven
// channels at their session capacities and a shutdown watch, plus helpers to wait on what it does.
#include "../../feed_session.hpp"
#include "../../scoped_timings.hpp"
#include "log/log.hpp"
#include "quillon/detail/ws_client_timings.hpp"
#include "quillon/quic_common.hpp"
#include "quillon/ws_client.hpp"
#include "rt/time.hpp"
#include "test_support/l2_records.hpp"
#include "test_support/process_sockets.hpp"
#include "ws_relay/fake_ws_relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillon::testing {

using namespace std::chrono_literals;

inline L2Message depth_at(std::int32_t position, std::int64_t size = 500) {
  return L2Message{L2Message::Depth{"ABAT", position, 0, "bid", 3.25, size, "NSDQ"}};
}

inline bool is_close_without_code(const FakeWsRelay::Frame& f) {
  return f.kind == FakeWsRelay::Frame::Kind::Close && !f.close_code && f.data.empty();
}

inline constexpr const char* kTarget = "quillon::ws_client";

using WsClientTimingsFor = ScopedTimings<ws_client::detail::WsClientTimings, &ws_client::detail::replace_timings>;

// The defaults with a short reconnect pause, for tests that go through it without waiting it out;
// they shorten the limits they go past themselves.
inline ws_client::detail::WsClientTimings short_pause() {
  ws_client::detail::WsClientTimings t;
  t.reconnect_pause = 300ms;
  return t;
}

// The client's line that starts the pause, for a session on "ABAT".
inline std::string reconnect_line(std::chrono::milliseconds pause, const std::string& symbol = "ABAT") {
  return "L2 WS disconnected for " + symbol + ", reconnecting in " + quic_common::duration_text(pause) + "...";
}

struct WsSession : FeedSession {
  explicit WsSession(std::size_t depth_capacity = 1000) : FeedSession(depth_capacity) {}

  void start(const std::string& url, bool luld_enabled = false, std::string symbol = "ABAT") {
    handle = ws_client::subscribe(runtime.executor(), std::move(symbol), url, *shutdown_rx, std::move(*senders),
                                  std::move(*commands_rx), luld_enabled);
    senders.reset();
    commands_rx.reset();
  }
};

// Waits for an exact log line of the client's kTarget.
inline bool logged(const qlog::Capture& capture, spdlog::level::level_enum level, const std::string& message,
                   std::chrono::milliseconds limit = kPatience) {
  return eventually([&] { return capture.contains(level, kTarget, message); }, limit);
}

// The process's open sockets but the relay's own (its listener and its ends of connections, which
// end when the relay's kernel learns of the end, on its own time).
inline std::size_t sockets_besides(std::uint16_t relay_port) {
  const auto fds = open_sockets();
  return static_cast<std::size_t>(
      std::count_if(fds.begin(), fds.end(), [&](int fd) { return local_port(fd) != relay_port; }));
}

// The local ports of the connections to `relay_port` that the kernel still holds, in any state:
// those whose sockets have been closed but whose end has not reached the relay yet included.
inline std::vector<std::uint16_t> kernel_connections_to(std::uint16_t relay_port) {
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    if (!(fields >> slot >> local >> remote)) continue;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(remote) == relay_port) ports.push_back(port_of(local));
  }
  return ports;
}

// Whether the kernel still holds the connection from the client's `local_port` to `relay_port`.
// Only that one: the table is the whole machine's, and a connection of an earlier owner of the
// relay's port (one that ended cleanly waits out TIME_WAIT for a minute) has nothing to do with
// this client.
inline bool kernel_holds(std::uint16_t local_port, std::uint16_t relay_port) {
  const auto held = kernel_connections_to(relay_port);
  return std::find(held.begin(), held.end(), local_port) != held.end();
}

// The local port of the client's one socket to `relay`; none unless there is exactly one.
inline std::optional<std::uint16_t> client_port_to(FakeWsRelay& relay) {
  const auto fds = client_fds_to(relay.port());
  if (fds.size() != 1) return std::nullopt;
  return local_port(fds.front());
}

// The kernel's lines for the connections to and from `relay_port` (state, queues, timers), for a
// failure's message: what keeps a connection there tells why.
inline std::string kernel_lines_to(std::uint16_t relay_port) {
  std::string out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  out += line + "\n";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    if (!(fields >> slot >> local >> remote)) continue;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(remote) == relay_port || port_of(local) == relay_port) out += line + "\n";
  }
  return out;
}

// Gives the client's one socket to `relay` the send buffer of a machine with small socket buffers:
// on loopback the kernel starts it at megabytes, which the client's small answers take long to fill.
inline ::testing::AssertionResult shrink_client_send_buffer(FakeWsRelay& relay) {
  const auto fds = client_fds_to(relay.port());
  if (fds.size() != 1) return ::testing::AssertionFailure() << fds.size() << " client sockets to the relay";
  const int send_buffer = 16 * 1024;
  if (::setsockopt(fds.front(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
    return ::testing::AssertionFailure() << "setsockopt failed";
  return ::testing::AssertionSuccess();
}

// Waits until the client's one socket to the relay takes no more bytes (its send buffer is full)
// while the relay's own writes are held too, and both stay so for a second: the client has a write
// held up by the relay, not merely slow. A connection that has merely gone quiet never passes.
// Filling the buffers takes thousands of the client's small answers, each through its reader: on
// a loaded machine under a sanitizer that is far slower than any other wait here.
inline constexpr std::chrono::milliseconds kFillPatience = 120s;

inline bool client_writes_held(FakeWsRelay& relay, std::chrono::milliseconds limit = kFillPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A plain time and a flag: the optimised build misreads an optional time here as uninitialised.
  std::chrono::steady_clock::time_point since{};
  bool held = false;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!relay.wait_for_flood_stalled(std::max(left, 0ms))) return false;
    const auto fds = client_fds_to(relay.port());
    pollfd p{fds.size() == 1 ? fds.front() : -1, POLLOUT, 0};
    const bool full = fds.size() == 1 && ::poll(&p, 1, 0) == 0;
    const auto now = std::chrono::steady_clock::now();
    if (!full) {
      held = false;
    } else if (!held) {
      held = true;
      since = now;
    } else if (now - since >= 1s) {
      return true;
    }
    // A steady state has no event of its own: look again shortly.
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace quillon::testing
