#include "quillon/relay_dispatch.hpp"

#include <array>
#include <set>
#include <utility>

#include "log/log.hpp"
#include "rt/select.hpp"

namespace quillon {
namespace {

// True when records were lost between `last_seen` and `seq`. Written without `last_seen + 1`,
// which would wrap at the top of the range and report a gap after number 2^64 - 1.
bool is_gap(std::uint64_t seq, std::uint64_t last_seen) noexcept {
  return last_seen != 0 && seq > last_seen && seq - last_seen > 1;
}

void track(std::uint64_t seq, std::uint64_t& last_seen, spdlog::logger& log, std::string_view lead) {
  if (is_gap(seq, last_seen))
    log.warn("{} seq gap: {} messages missed (last={}, got={})", lead, seq - last_seen - 1, last_seen, seq);
  last_seen = seq;
}

DepthUpdate depth_update_from(const SnapshotEntry& e) {
  return DepthUpdate{e.position, DepthOperation::Insert, book_side_from_relay(e.side), e.price, e.size, e.exchange};
}

// Both clients dispatch alike; only their log targets differ, and dispatch logs nothing.
// Every record is built into a named local before it is awaited on: g++ 12 destroys some
// temporaries of a co_await expression twice (aggregates with owning members in particular).
rt::Task<DispatchOutcome> dispatch(L2Message message, FeedSenders& s) {
  using K = L2Message;
  auto& kind = message.kind;
  if (auto* d = std::get_if<K::Depth>(&kind)) {
    DepthUpdate u{d->position,
                  depth_operation_from_source(d->operation),
                  book_side_from_relay(d->side),
                  d->price,
                  d->size,
                  std::move(d->exchange)};
    const bool sent = co_await s.depth.send(std::move(u));
    co_return sent ? DispatchOutcome::Delivered : DispatchOutcome::ReceiverGone;
  }
  if (auto* t = std::get_if<K::Trade>(&kind)) {
    TradeUpdate u{std::move(t->time), t->price, t->size, std::move(t->exchange)};
    const bool sent = co_await s.trades.send(std::move(u));
    co_return sent ? DispatchOutcome::Delivered : DispatchOutcome::ReceiverGone;
  }
  if (auto* v = std::get_if<K::RtVolume>(&kind)) {
    RtVolumeUpdate u{v->total_volume, v->vwap};
    const bool sent = co_await s.volume.send(u);
    co_return sent ? DispatchOutcome::Delivered : DispatchOutcome::ReceiverGone;
  }
  // The remaining kinds feed optional displays: a gone pump there must not stop the feed.
  if (auto* c = std::get_if<K::ContractInfo>(&kind)) {
    CompanyInfo info;
    info.emplace();
    info->long_name = std::move(c->long_name);
    info->industry = std::move(c->industry);
    info->category = std::move(c->category);
    co_await s.company.send(std::move(info));
  } else if (auto* snap = std::get_if<K::Snapshot>(&kind)) {
    co_await ws_client::replay_snapshot_entries(snap->bids, snap->asks, s.depth);
  } else if (auto* st = std::get_if<K::DepthStatus>(&kind)) {
    co_await s.depth_status.send(std::move(st->message));
  } else if (auto* l = std::get_if<K::Luld>(&kind)) {
    LuldUpdate u{l->limit_up, l->limit_down};
    co_await s.luld.send(u);
  }
  co_return DispatchOutcome::Delivered;
}

rt::Task<void> send_into(rt::Sender<std::string>& to, std::string text) { (void)co_await to.send(std::move(text)); }

// Completes once the watch asks to stop: its value is true, or its sender is gone. The answer is a
// named value on purpose: GCC 12 miscompiles a coroutine that has no local variable at all and
// awaits inside a condition, and the program dies as that coroutine runs.
rt::Task<void> stop_requested(rt::WatchReceiver<bool>& watch) {
  while (!watch.borrow()) {
    const bool sender_alive = co_await watch.changed();
    if (!sender_alive) co_return;
  }
}

}  // namespace

std::string outage_text(OutageKind kind, std::string_view cause) {
  // Appended, not concatenated from a temporary: g++ 12 at -O2 warns (-Wrestrict) on the latter.
  std::string why = "(";
  why.append(cause).append(")");
  switch (kind) {
    case OutageKind::Unreachable:
      return "Relay unreachable " + why + "; retrying";
    case OutageKind::Refused:
      return "Relay refused the connection " + why + "; retrying";
    case OutageKind::Lost:
      break;
  }
  return "Relay connection lost " + why + "; reconnecting";
}

std::optional<std::string> RelayOutage::failed(OutageKind kind, std::string_view cause) {
  std::string text = outage_text(kind, cause);
  if (shown_ == text) return std::nullopt;
  shown_ = text;
  return text;
}

std::optional<std::string> RelayOutage::before_record(const L2Message& message) {
  if (const auto* status = std::get_if<L2Message::DepthStatus>(&message.kind)) {
    relay_status_ = status->message;
    shown_.reset();
    return std::nullopt;
  }
  if (!shown_) return std::nullopt;
  shown_.reset();
  return relay_status_;
}

rt::Task<void> send_own_status(rt::Sender<std::string>& depth_status, std::string text,
                               rt::WatchReceiver<bool> shutdown) {
  if (shutdown.borrow()) co_return;
  // Room now: no race to set up, and the text is in the channel before the caller goes on.
  auto back = depth_status.try_send(std::move(text));
  if (!back || depth_status.is_closed()) co_return;
  co_await rt::any_ready(stop_requested(shutdown), send_into(depth_status, std::move(*back)));
}

void StoredRows::new_connection() {
  ++connection_;
  first_snapshot_due_ = connection_ > 1;
}

void StoredRows::sent(std::int32_t position, BookSide side, DepthOperation operation, std::int64_t size) {
  auto& rows = rows_[side == BookSide::Bid ? 0 : 1];
  if (operation == DepthOperation::Delete || size == 0) {
    rows.erase(position);
    return;
  }
  if (auto it = rows.find(position); it != rows.end()) {
    it->second = connection_;
  } else if (rows.size() < kMaxTrackedPerSide) {
    rows.emplace(position, connection_);
  }
}

std::vector<DepthUpdate> StoredRows::stale_before(const L2Message::Snapshot& snapshot) {
  std::vector<DepthUpdate> deletes;
  if (!first_snapshot_due_) return deletes;
  first_snapshot_due_ = false;
  // Listed by the side each entry itself names, as the replay puts it.
  std::set<std::int32_t> listed[2];
  for (const auto* list : {&snapshot.bids, &snapshot.asks})
    for (const SnapshotEntry& e : *list) listed[book_side_from_relay(e.side) == BookSide::Bid ? 0 : 1].insert(e.position);
  for (int s = 0; s < 2; ++s) {
    const BookSide side = s == 0 ? BookSide::Bid : BookSide::Ask;
    for (auto it = rows_[s].begin(); it != rows_[s].end();) {
      if (it->second < connection_ && !listed[s].contains(it->first)) {
        deletes.push_back(DepthUpdate{it->first, DepthOperation::Delete, side, 0.0, 0, {}});
        it = rows_[s].erase(it);
      } else {
        ++it;
      }
    }
  }
  return deletes;
}

rt::Task<bool> handle_record(std::span<const std::uint8_t> bytes, RecordFeed feed, RecordWords words) {
  auto envelope = L2Envelope::decode(bytes);
  if (!envelope) {
    words.log.debug("{}: {}", words.undecodable, envelope.error().message());
    co_return true;
  }
  track(envelope->seq, feed.last_seen, words.log, words.gap_lead);
  // Debug, not a warning: a relay could send such records by the thousand, and nothing is lost
  // that a row needs.
  if (envelope->exchange_cut)
    words.log.debug("{} record {}: an exchange text over {} bytes was cut to that length between characters",
                    words.gap_lead, envelope->seq, kMaxExchangeBytes);
  L2Message message = std::move(envelope->message);
  if (auto back = feed.outage.before_record(message))
    co_await send_own_status(feed.senders.depth_status, std::move(*back), feed.shutdown);
  if (feed.rows != nullptr) {
    if (const auto* d = std::get_if<L2Message::Depth>(&message.kind)) {
      feed.rows->sent(d->position, book_side_from_relay(d->side), depth_operation_from_source(d->operation), d->size);
    } else if (const auto* snap = std::get_if<L2Message::Snapshot>(&message.kind)) {
      std::vector<DepthUpdate> stale = feed.rows->stale_before(*snap);
      // A gone depth pump ends them as it ends the replay: the snapshot still counts as delivered.
      for (DepthUpdate& u : stale)
        if (!co_await feed.senders.depth.send(std::move(u))) break;
      for (const auto* list : {&snap->bids, &snap->asks})
        for (const SnapshotEntry& e : *list)
          feed.rows->sent(e.position, book_side_from_relay(e.side), DepthOperation::Insert, e.size);
    }
  }
  const DispatchOutcome outcome = co_await dispatch(std::move(message), feed.senders);
  co_return outcome == DispatchOutcome::Delivered;
}

void quic_client::track_sequence(std::uint64_t seq, std::uint64_t& last_seen) {
  static const auto log = qlog::get("quillon::quic_client");
  track(seq, last_seen, *log, "L2 QUIC");
}

void ws_client::track_sequence(std::uint64_t seq, std::uint64_t& last_seen) {
  static const auto log = qlog::get("quillon::ws_client");
  track(seq, last_seen, *log, "L2");
}

rt::Task<DispatchOutcome> quic_client::dispatch_l2_message(L2Message message, FeedSenders& senders) {
  return dispatch(std::move(message), senders);
}

rt::Task<DispatchOutcome> ws_client::dispatch_l2_message(L2Message message, FeedSenders& senders) {
  return dispatch(std::move(message), senders);
}

rt::Task<void> ws_client::replay_snapshot_entries(std::span<const SnapshotEntry> bids,
                                                  std::span<const SnapshotEntry> asks, rt::Sender<DepthUpdate>& depth) {
  const std::array<std::span<const SnapshotEntry>, 2> lists{bids, asks};
  for (const auto list : lists)
    for (const auto& e : list) {
      DepthUpdate u = depth_update_from(e);
      if (!co_await depth.send(std::move(u))) co_return;
    }
}

}  // namespace quillon
