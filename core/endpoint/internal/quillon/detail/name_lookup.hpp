#pragma once
// The system resolver as the clients' lookups use it. The call blocks for as long as the name
// servers take, so it runs on a lookup thread and never on a runtime worker. Tests put a stand-in in
// its place to play a slow, failing or hanging resolver; the threads, their bound, the sharing of a
// lookup, the wait for its answer and the reading of that answer stay the ones the clients use.
#include <cstddef>
#include <string>

#include "quillon/name_lookup.hpp"

namespace quillon::quic_common::detail {

using LookupAnswer = name_lookup::Answer;

// Blocks until the resolver answers for `host`.
using BlockingLookup = LookupAnswer (*)(const std::string& host);

// getaddrinfo for any family, datagram sockets (the QUIC clients).
LookupAnswer system_lookup(const std::string& host);

// getaddrinfo for any family, stream sockets over TCP (the WebSocket client).
LookupAnswer system_stream_lookup(const std::string& host);

// Puts `lookup` in the place of the resolver for every datagram lookup started from now on and
// returns the one it replaces. Tests only.
BlockingLookup replace_blocking_lookup(BlockingLookup lookup);

// The same for the lookups for `sockets`. A lookup started from now on never shares the answer of
// one started before. Tests only.
BlockingLookup replace_blocking_lookup(name_lookup::Sockets sockets, BlockingLookup lookup);

// What the lookups hold at this moment: their threads (at most name_lookup::kMaxLookups), the
// lookups waiting for a thread, and the tasks awaiting an answer. Tests only.
struct LookupLoad {
  std::size_t threads = 0;
  std::size_t queued = 0;
  std::size_t waiters = 0;
};
LookupLoad lookup_load();

}  // namespace quillon::quic_common::detail
