#pragma once
// What a relay client does with each record it receives: decoding, sequence tracking (a warning
// when records were lost) and dispatch of the message into the session's update channels.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/book.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/luld.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace spdlog {
class logger;
}

namespace quillon {

// ReceiverGone: the depth, trades or volume pump has gone, and the client should stop reading.
enum class DispatchOutcome { Delivered, ReceiverGone };

// While a relay client has no working connection the page would go on showing the last book as if
// it were live: the client then says so itself on the depth-status channel, and once a new
// connection delivers again it hands the bar back to what the relay itself last said.
enum class OutageKind {
  Unreachable,  // an attempt failed before a connection was made
  Refused,      // the relay turned the attempt down (the key, most likely)
  Lost,         // a connection that had been made ended
};

// "Relay connection lost (timed out); reconnecting" and the like. `cause` is a few words of the
// client's own, never text from the relay or the URL: those may carry the API key.
std::string outage_text(OutageKind kind, std::string_view cause);

// What one relay client task has said on the depth-status channel, and what the relay has.
class RelayOutage {
 public:
  // A failed attempt or an ended connection. The text to send: the first of an outage, and after
  // that only a text that differs from the last one sent.
  std::optional<std::string> failed(OutageKind kind, std::string_view cause);
  // Every decoded record, before its dispatch. While an outage text shows, the text to send first:
  // the relay's own last status, the empty text when it sent none. A record that is itself a
  // status replaces the outage text on its own, as its dispatch delivers it.
  std::optional<std::string> before_record(const L2Message& message);
  bool showing() const { return shown_.has_value(); }

 private:
  std::string relay_status_;
  std::optional<std::string> shown_;
};

// Sends a status text of the client's own, waiting for room as the relay's own texts do; ends
// without it once the shutdown watch is true or its sender is gone. The watch is read through a
// copy, so the caller's receiver still sees every change.
rt::Task<void> send_own_status(rt::Sender<std::string>& depth_status, std::string text,
                               rt::WatchReceiver<bool> shutdown);

// Where the clients' record paths differ: the log target both of its lines go to, the lead of the
// gap warning ("L2 QUIC" gives "L2 QUIC seq gap: ..."), and the words a record that does not
// decode is logged with at DEBUG, before the decoder's reason.
struct RecordWords {
  spdlog::logger& log;
  std::string_view gap_lead;
  std::string_view undecodable;
};

// The rows one relay client task has put into the session's book, by side and position, each
// with the connection that stored it last. Within a connection a snapshot is a run of inserts and
// leaves the rows it does not list (they may still be meant); a new connection's first snapshot is
// the relay's whole book as that connection knows it, so the rows of the task's earlier
// connections that it does not list exist nowhere any more and are deleted ahead of its own rows.
// A connection that sends no snapshot leaves them: nothing says which of them it still means.
class StoredRows {
 public:
  // Positions come from the relay: past this many tracked rows a side, further new positions are
  // not tracked (a restart then leaves them, as it would without this record).
  static constexpr std::size_t kMaxTrackedPerSide = std::size_t{1} << 20;

  // A connection has been established and subscribed.
  void new_connection();
  // A row change the task sends into the depth channel, with the book's rules: an insert or update
  // of a size other than 0 stores the row, anything else removes it.
  void sent(std::int32_t position, BookSide side, DepthOperation operation, std::int64_t size);
  // For every snapshot, before its own rows are sent: on the first one of a connection after the
  // task's first, the deletes of the earlier connections' rows it does not list (those rows are
  // forgotten); otherwise nothing.
  std::vector<DepthUpdate> stale_before(const L2Message::Snapshot& snapshot);

 private:
  std::map<std::int32_t, std::uint64_t> rows_[2];  // [bid, ask]: position -> connection
  std::uint64_t connection_ = 0;
  bool first_snapshot_due_ = false;
};

// What one connection's records share: its last sequence number (0 before its first record), the
// client task's outage state and shutdown watch, and the session's channels. `rows`: the task's
// record of the rows it stored, when it keeps one.
struct RecordFeed {
  std::uint64_t& last_seen;
  RelayOutage& outage;
  rt::WatchReceiver<bool>& shutdown;
  FeedSenders& senders;
  StoredRows* rows = nullptr;
};

// One record as it came off the connection: decoded, its number tracked, the client's own outage
// text taken back if one shows, then dispatched. A record that does not decode is logged and
// skipped. True while the feed goes on; false once a depth, trades or volume receiver is gone.
// The bytes, and whatever `feed` and `words` refer to, must outlive the task.
rt::Task<bool> handle_record(std::span<const std::uint8_t> bytes, RecordFeed feed, RecordWords words);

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
