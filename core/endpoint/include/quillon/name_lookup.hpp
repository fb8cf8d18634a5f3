#pragma once
// Host names looked up through the system's resolver, for every client that dials a relay. The
// resolver's call blocks for as long as the name servers take and cannot be cut short, so it runs on
// threads of the lookup's own, never on a runtime worker, and a wait for it ends at once when the
// awaiting task is cancelled. A resolver that hangs (a DNS outage) must not cost a thread per
// attempt: a few lookups at most are under way in the process, a lookup of a host already under way
// waits for that one's answer, and any other waits for a free place.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "rt/runtime.hpp"

namespace quillon::name_lookup {

// What the resolver answered: its error code (getaddrinfo's; 0 for none), the system's error
// behind an EAI_SYSTEM (errno; 0 when there is none) and its addresses, in the order it gave them.
struct Answer {
  int code = 0;
  std::vector<boost::asio::ip::address> addresses;
  int system_errno = 0;
};

// The sockets the addresses are for: QUIC asks for datagram sockets, TCP for stream sockets.
enum class Sockets { datagram, stream };

// Lookups under way in the process at once, each on a thread of its own. Past it a lookup waits
// for one of them to end.
inline constexpr std::size_t kMaxLookups = 4;

// Looks `host` up for `sockets`. A failure to start the lookup's thread comes back as EAI_SYSTEM.
rt::Task<Answer> look_up(std::string host, Sockets sockets);

}  // namespace quillon::name_lookup
