#pragma once
// The WebSocket relay client: one task per session that keeps a relay connection subscribed to a
// symbol, turns the relay's records into updates on the session's channels and reconnects after
// a fixed pause until the session's shutdown watch turns true.
#include "quillon/l2_types.hpp"
#include "quillon/relay_dispatch.hpp"

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

#include <string>
#include <string_view>

namespace quillon::ws_client {

// Starts the client task on `executor` and returns at once; it does no I/O itself. The task owns
// every input: `relay_url` is used exactly as given ("wss://" with certificate and host-name
// verification against the system's roots or SSL_CERT_FILE, or "ws://" without TLS).
rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string relay_url,
                         rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled);

// TCP keep-alive on the relay connection: first probe after this much silence, then one every
// interval, and the connection is dead after this many unanswered probes.
namespace keepalive {
inline constexpr int kIdleSeconds = 10;
inline constexpr int kIntervalSeconds = 5;
inline constexpr int kProbes = 3;
}  // namespace keepalive

// The URL with the value of every "api_key" query parameter replaced by "***", for log lines.
std::string mask_api_key(std::string_view url);

}  // namespace quillon::ws_client
