#pragma once
// The QUIC relay client's pauses and limits in one place. The defaults are the ones the client
// runs with; tests put short ones in their place so that the paths behind a wait are walked
// without waiting it out, and keep the defaults where the wait itself is what they check.
#include <chrono>

#include "quic/quic.hpp"
#include "quillon/quic_client.hpp"

namespace quillon::quic_client::detail {

struct QuicClientTimings {
  // Between the end of a connection and the next attempt.
  std::chrono::milliseconds reconnect_pause{3'000};
  // How long a one-way stream whose record is not whole may bring no new byte.
  std::chrono::milliseconds stream_stall_limit = kStreamStallLimit;
  // How long the QUIC handshake with the relay is waited for before the attempt fails.
  std::chrono::milliseconds handshake_timeout = quic::ClientConfig::kHandshakeTimeout;
};

// The timings connections made from now on use. Any thread.
QuicClientTimings timings();

// Puts `t` in the place of the timings for every connection made from now on and returns the
// ones it replaces. Tests only.
QuicClientTimings replace_timings(QuicClientTimings t);

}  // namespace quillon::quic_client::detail
