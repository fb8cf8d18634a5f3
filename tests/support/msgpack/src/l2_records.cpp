#include "test_support/l2_records.hpp"

#include <array>
#include <type_traits>

namespace quillon::test_records {
namespace {

constexpr std::array<std::string_view, 7> kKindNames = {"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

void field(msgpack::Writer& w, std::string_view key, std::string_view text) { w.str(key).str(text); }
void field(msgpack::Writer& w, std::string_view key, std::int64_t value) { w.str(key).integer(value); }
void field(msgpack::Writer& w, std::string_view key, double value) { w.str(key).f64(value); }

void write_entries(msgpack::Writer& w, std::string_view key, const std::vector<SnapshotEntry>& entries) {
  w.str(key).array(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write_snapshot_entry(w, e);
}

// Field count of each kind, "symbol" included.
std::uint32_t field_count(const L2Message& m) {
  constexpr std::array<std::uint32_t, 7> counts = {7, 5, 3, 4, 3, 2, 4};
  return counts[m.kind.index()];
}

}  // namespace

std::string_view kind_name(const L2Message& message) noexcept { return kKindNames[message.kind.index()]; }

void write_snapshot_entry(msgpack::Writer& w, const SnapshotEntry& e) {
  w.map(5);
  field(w, "position", std::int64_t{e.position});
  field(w, "side", e.side);
  field(w, "price", e.price);
  field(w, "size", e.size);
  field(w, "exchange", e.exchange);
}

void write_envelope(msgpack::Writer& w, std::uint64_t seq, const L2Message& message) {
  w.map(2 + field_count(message));
  w.str("seq").uint(seq);
  w.str("type").str(kind_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        field(w, "symbol", m.symbol);
        if constexpr (std::is_same_v<T, L2Message::Depth>) {
          field(w, "position", std::int64_t{m.position});
          field(w, "operation", std::int64_t{m.operation});
          field(w, "side", m.side);
          field(w, "price", m.price);
          field(w, "size", m.size);
          field(w, "exchange", m.exchange);
        } else if constexpr (std::is_same_v<T, L2Message::Trade>) {
          field(w, "time", m.time);
          field(w, "price", m.price);
          field(w, "size", m.size);
          field(w, "exchange", m.exchange);
        } else if constexpr (std::is_same_v<T, L2Message::RtVolume>) {
          field(w, "total_volume", m.total_volume);
          field(w, "vwap", m.vwap);
        } else if constexpr (std::is_same_v<T, L2Message::ContractInfo>) {
          field(w, "long_name", m.long_name);
          field(w, "industry", m.industry);
          field(w, "category", m.category);
        } else if constexpr (std::is_same_v<T, L2Message::Snapshot>) {
          write_entries(w, "bids", m.bids);
          write_entries(w, "asks", m.asks);
        } else if constexpr (std::is_same_v<T, L2Message::DepthStatus>) {
          field(w, "message", m.message);
        } else {
          field(w, "limit_up", m.limit_up);
          field(w, "limit_down", m.limit_down);
          w.str("indicator");
          if (m.indicator)
            w.str(*m.indicator);
          else
            w.nil();
        }
      },
      message.kind);
}

std::vector<std::uint8_t> encode_envelope(std::uint64_t seq, const L2Message& message) {
  msgpack::Writer w;
  write_envelope(w, seq, message);
  return w.take();
}

L2Message typical_depth() { return L2Message{L2Message::Depth{"ABAT", 0, 1, "bid", 3.25, 500, "NSDQ"}}; }

L2Message snapshot_of(int per_side) {
  L2Message::Snapshot s{"ABAT", {}, {}};
  for (int k = 0; k < per_side; ++k) {
    s.bids.push_back(SnapshotEntry{k, "bid", 3.25 - 0.01 * k, 100 + k, "NSDQ"});
    s.asks.push_back(SnapshotEntry{k, "ask", 3.26 + 0.01 * k, 200 + k, "ARCA"});
  }
  return L2Message{std::move(s)};
}

std::vector<L2Message> one_of_each_kind() {
  std::vector<L2Message> all;
  all.push_back(typical_depth());
  all.push_back(L2Message{L2Message::Trade{"ABAT", "14:30:05", 3.26, 200, "ARCA"}});
  all.push_back(L2Message{L2Message::RtVolume{"ABAT", 1250000.0, 3.2411}});
  all.push_back(L2Message{L2Message::ContractInfo{"ABAT", "Abat Holdings Inc", "Industrial", "Metals"}});
  all.push_back(snapshot_of(3));
  all.push_back(L2Message{L2Message::DepthStatus{"ABAT", "Depth data delayed"}});
  all.push_back(L2Message{L2Message::Luld{"ABAT", 3.58, 2.93, std::string("A")}});
  return all;
}

}  // namespace quillon::test_records
