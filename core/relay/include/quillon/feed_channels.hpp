#pragma once
// The seven bounded channels of one feed session, at the bounds in quillon/channels.hpp: six update
// channels from the relay client to the session's pumps and the command channel the other way. A
// full channel makes its sender wait; nothing is dropped.
#include <cstddef>
#include <string>

#include "quillon/book.hpp"
#include "quillon/channels.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/luld.hpp"
#include "rt/channel.hpp"

namespace quillon {

// One end of each of a session's six update channels: `End` is rt::Sender or rt::Receiver.
template <template <class> class End>
struct FeedEnds {
  End<DepthUpdate> depth;
  End<TradeUpdate> trades;
  End<RtVolumeUpdate> volume;
  End<CompanyInfo> company;
  End<std::string> depth_status;
  End<LuldUpdate> luld;
};

// The relay client's ends.
using FeedSenders = FeedEnds<rt::Sender>;
// The ends the session's pumps drain.
using FeedReceivers = FeedEnds<rt::Receiver>;

struct FeedChannels {
  // Every channel at its session bound; the depth bound alone may be set, for a sender that must be
  // made to wait early.
  static FeedChannels create(std::size_t depth_capacity = kDepthCapacity);

  // The relay client's ends.
  FeedSenders senders;
  rt::Receiver<ControlCommand> control_rx;
  // The session's ends.
  FeedReceivers receivers;
  rt::Sender<ControlCommand> control_tx;
};

}  // namespace quillon
