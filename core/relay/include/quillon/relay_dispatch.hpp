#pragma once
// What a relay client does with each record it has decoded: sequence tracking (a warning when
// records were lost) and dispatch of the message into the session's update channels.
#include <cstdint>
#include <span>
#include <string>

#include "quillon/book.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/luld.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace quillon {

// The sending ends of one session's six update channels.
struct FeedSenders {
  rt::Sender<DepthUpdate> depth;
  rt::Sender<TradeUpdate> trades;
  rt::Sender<RtVolumeUpdate> volume;
  rt::Sender<CompanyInfo> company;
  rt::Sender<std::string> depth_status;
  rt::Sender<LuldUpdate> luld;
};

// ReceiverGone: the depth, trades or volume pump has gone, and the client should stop reading.
enum class DispatchOutcome { Delivered, ReceiverGone };

namespace quic_client {

// `last_seen` is the connection's last sequence number, 0 before its first record; a gap logs
// "L2 QUIC seq gap: ..." at WARN. The new number always becomes the last seen.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seen);

// Sends the message's update into its channel, waiting for room. `senders` must outlive the wait.
rt::Task<DispatchOutcome> dispatch_l2_message(L2Message message, FeedSenders& senders);

}  // namespace quic_client

namespace ws_client {

// As quic_client::track_sequence, with the warning "L2 seq gap: ..." on "quillon::ws_client".
void track_sequence(std::uint64_t seq, std::uint64_t& last_seen);

rt::Task<DispatchOutcome> dispatch_l2_message(L2Message message, FeedSenders& senders);

// Sends every bid entry, then every ask entry, as an insert into `depth`, each on the side its own
// text names; stops at the first failed send. The entries and `depth` must outlive the wait.
rt::Task<void> replay_snapshot_entries(std::span<const SnapshotEntry> bids, std::span<const SnapshotEntry> asks,
                                       rt::Sender<DepthUpdate>& depth);

}  // namespace ws_client

}  // namespace quillon
