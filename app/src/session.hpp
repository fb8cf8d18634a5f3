#pragma once
// Starting and stopping a feed session. connect_inner is the only way a session starts; it holds
// the connect lock for its whole run, so connect sequences run one at a time and the last one wins.
// disconnect_inner never takes that lock (connect_inner calls it while holding it).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "quillon/book.hpp"
#include "quillon/error.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/luld.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "state.hpp"

namespace quillon_gui {

// The receiving ends a session's pumps drain.
using SessionReceivers = quillon::FeedReceivers;

// Stops whatever session runs and starts one for `symbol` (already trimmed and upper-cased) with a
// copy of the settings in force. Only the tunnel path can fail.
rt::Task<quillon::Status> connect_inner(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::string symbol);

// Marks the state connected, tells the page, retitles the window and spawns the six pumps.
// `luld_enabled` is the LULD switch the session's feed was started with: what its LULD pump reports.
// The pumps run on `session`, the strand the session's feed tasks run on (see session_strand).
rt::Task<void> finish_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string symbol,
                              std::string protocol, ShutdownReceiver shutdown, SessionReceivers receivers,
                              bool luld_enabled, rt::Executor session);

// A new strand for one session's feed tasks and pumps. Each record is handed from a feed task to
// its pump and on to the page; on one strand those handoffs stay on the worker that is running
// the session, where on strands of their own every handoff may wake another worker, which costs
// more than the record's own work.
rt::Executor session_strand(const AppState& state);

// Stops the current session: signals the feed, aborts and awaits every pump, resets the flags.
// Never fails and emits nothing.
rt::Task<void> disconnect_inner(std::shared_ptr<AppState> state);
rt::Task<void> stop_luld_task(std::shared_ptr<AppState> state);

// Replaces the running session by a new one that uses the settings and the LULD switch in force,
// for the symbol of the newest connect asked for (which may still be queued), read under the
// connect lock. Does nothing when the newest request was a disconnect, or when no session is
// connected then. Stops nothing that was asked for before it: a connect still queued runs after it.
rt::Task<quillon::Status> reconnect_inner(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// A connect sequence (with its symbol) or a disconnect (without) starting: its ticket, with every
// connect started before it marked as stopped, and it is the newest request.
std::uint64_t begin_sequence(AppState& state, std::optional<std::string> connect_symbol);
// Whether a newer connect or disconnect has started since the one holding `ticket`.
bool overtaken(const AppState& state, std::uint64_t ticket);
// Says stop on the session watch in place, so that a connect under way (through the tunnel it may
// wait long for the broker) gives up. Left to a newer sequence once one has started: the watch in
// place may be the one that sequence installed.
rt::Task<void> stop_connect_under_way(std::shared_ptr<AppState> state, std::uint64_t ticket);

// Tells the page that no session runs (with the symbol in the state) and retitles the window.
rt::Task<void> emit_disconnected(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Started (and detached) by the setup hook when the command line named a symbol: one attempt.
rt::Task<void> auto_connect(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string symbol);

// The "quic-tunnel" path: runs under the connect lock after connect_inner has prepared the session,
// and ends, when it succeeds, with finish_connect.
rt::Task<quillon::Status> connect_tunnel_path(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::string symbol, AppSettings settings, ShutdownReceiver shutdown,
                                              bool luld_enabled);

// The relay WebSocket URL with the key added, percent-encoded, as query parameter "api_key" (ahead of
// any "#fragment", which never reaches the relay).
std::string build_relay_url(std::string_view remote, const std::optional<std::string>& api_key);
// Everything but letters, digits and "-._~" as %XX (upper-case hex) of its UTF-8 bytes.
std::string percent_encode(std::string_view text);

// "<symbol> — ztL2 v<version>" while connected, "ztL2 v<version>" after a disconnect.
std::string connected_title(std::string_view symbol);
std::string idle_title();

}  // namespace quillon_gui
