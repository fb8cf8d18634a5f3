#pragma once
// The tunnel's waits in one place. The defaults are the ones the tunnel runs with; tests put
// short ones in their place so that the paths behind a wait are walked without waiting it out,
// and keep the defaults where the wait itself is what they check.
#include <chrono>

#include "quic/quic.hpp"
#include "quillon/tunnel_client.hpp"

namespace quillon::tunnel_client::detail {

struct TunnelTimings {
  // How long a reply line of the relay (authentication or service request) is waited for.
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  // How long the QUIC handshake with the relay is waited for before the attempt fails.
  std::chrono::milliseconds handshake_timeout = quic::ClientConfig::kHandshakeTimeout;
};

// The timings connections made from now on use. Any thread.
TunnelTimings timings();

// Puts `t` in the place of the timings for every connection made from now on and returns the
// ones it replaces. Tests only.
TunnelTimings replace_timings(TunnelTimings t);

}  // namespace quillon::tunnel_client::detail
