#pragma once
// The QUIC relay client: one task per session that keeps a QUIC connection to the relay
// authenticated and subscribed to a symbol, hands every record it receives (datagrams and
// length-prefixed one-way streams) to sequence tracking and dispatch, and reconnects 3 s after any
// ending until the session's shutdown watch turns true.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quic/quic.hpp"
#include "quillon/error.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/quic_common.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace quillon::quic_client {

inline constexpr std::string_view kAlpn = "zenthra-l2";
// Longest authentication reply accepted, line feed not counted.
inline constexpr std::size_t kMaxReplyLine = quic_common::kMaxReplyLine;
// Longest record a one-way stream may announce.
inline constexpr std::uint32_t kMaxStreamRecord = 1'000'000;
// A one-way stream whose record is not whole and that brings no new byte for this long is given
// up, so that a relay that leaves one unfinished cannot hold up everything queued behind it.
inline constexpr std::chrono::seconds kStreamStallLimit{5};

// Starts the client task on `executor` and returns at once; it does no I/O itself. The task owns
// every input and ends only once the shutdown watch is true (or its sender is gone).
rt::JoinHandle subscribe(rt::Executor executor, std::string symbol, std::string quic_url,
                         std::optional<std::string> api_key, rt::WatchReceiver<bool> shutdown, FeedSenders senders,
                         rt::Receiver<ControlCommand> commands, bool luld_enabled);

// The task's control-command receiver. Once its channel has closed the client stops listening to
// it for the rest of the task, later connections included.
struct Commands {
  rt::Receiver<ControlCommand> receiver;
  bool listening = true;
};

// One connection, from URL parsing to its end. Success when it ended without an error (shutdown,
// or a receiver gone); otherwise the error's message is the readable reason.
rt::Task<Status> connect_and_run(const std::string& quic_url, const std::optional<std::string>& api_key,
                                 const std::string& symbol, bool luld_enabled, FeedSenders& senders, Commands& commands,
                                 rt::WatchReceiver<bool>& shutdown);

// One reply line (without its line feed), read a byte at a time so nothing after it is consumed.
rt::Task<Result<std::string>> read_line(quic::RecvStream& stream);

// Where a "quic://host:port" URL leads. A host name is looked up with the system's resolver, off
// the runtime's workers, and its first address is taken; an address literal is taken as it is.
using Target = quic_common::Target;
rt::Task<Result<Target>> resolve_url(std::string quic_url);

// The control lines, each ending in a line feed.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);
std::string luld_subscribe_line(std::string_view symbol);
std::string set_depth_line(std::string_view symbol, std::int32_t depth);
// The relay accepts with a reply holding "ok" in double quotes.
bool auth_accepted(std::string_view reply);

}  // namespace quillon::quic_client
