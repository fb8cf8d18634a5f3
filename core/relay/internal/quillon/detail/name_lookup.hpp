#pragma once
// The system resolver as the "quic://host:port" rules use it. The call blocks for as long as the
// name servers take, so it runs on a thread of its own and never on a runtime worker. Tests put a
// stand-in in its place to play a slow or failing resolver; the thread, the wait for its answer
// and the reading of that answer stay the ones the clients use.
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace quillon::quic_common::detail {

// What the resolver answered: its error code (getaddrinfo's; 0 for none) and its addresses, in the
// order it gave them.
struct LookupAnswer {
  int code = 0;
  std::vector<boost::asio::ip::address> addresses;
};

// Blocks until the resolver answers for `host`.
using BlockingLookup = LookupAnswer (*)(const std::string& host);

// getaddrinfo for any family, datagram sockets.
LookupAnswer system_lookup(const std::string& host);

// Puts `lookup` in the place of the resolver for every lookup started from now on and returns the
// one it replaces. Tests only.
BlockingLookup replace_blocking_lookup(BlockingLookup lookup);

}  // namespace quillon::quic_common::detail
