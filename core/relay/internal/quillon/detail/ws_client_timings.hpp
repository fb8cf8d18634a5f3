#pragma once
// The WebSocket relay client's pauses and limits in one place. The defaults are the ones the
// client runs with; tests put short ones in their place so that the paths behind a wait are walked
// without waiting it out, and keep the defaults where the wait itself is what they check.
#include <chrono>

namespace quillon::ws_client::detail {

struct WsClientTimings {
  // Between the end of a connection (or a failed attempt) and the next attempt.
  std::chrono::milliseconds reconnect_pause{5'000};
  // A relay that takes the TCP connection and then stalls TLS or the upgrade must not hold the
  // attempt for good: past this the attempt is given up and retried after the pause.
  std::chrono::milliseconds connect_limit{30'000};
  // How long a connection waits for the next message before it looks again; a quiet connection
  // is never dropped for it.
  std::chrono::milliseconds read_limit{60'000};
  // How long a write may make no progress: a relay that has taken nothing for as long as a
  // message may take to come has stopped reading.
  std::chrono::milliseconds write_limit{60'000};
  // How long a closing handshake may take, whichever side began it: the client's own Close frame
  // is a courtesy to the relay, and a relay that never answers it, or never ends the connection
  // after its own Close frame, must not keep the task on it.
  std::chrono::milliseconds close_limit{5'000};
  // How long a stop lets a write under way, and the bytes the kernel holds, go out before it resets
  // the connection: a relay that reads takes them within moments, and the client's Close frame
  // follows them; one that has stopped reading loses the connection soon after the stop.
  std::chrono::milliseconds stop_grace{500};
};

// The timings connections made from now on use. Any thread.
WsClientTimings timings();

// Puts `t` in the place of the timings for every connection made from now on and returns the
// ones it replaces. Tests only.
WsClientTimings replace_timings(WsClientTimings t);

}  // namespace quillon::ws_client::detail
