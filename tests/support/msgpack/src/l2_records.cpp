#include "test_support/l2_records.hpp"

#include <array>
#include <optional>
#include <string>
#include <type_traits>

namespace quillon::test_records {
namespace {

constexpr std::array<std::string_view, 7> kKindNames = {"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

void value(msgpack::Writer& w, std::string_view text) { w.str(text); }
void value(msgpack::Writer& w, const std::string& text) { w.str(text); }
void value(msgpack::Writer& w, std::int64_t number) { w.integer(number); }
void value(msgpack::Writer& w, std::uint64_t number) { w.uint(number); }
void value(msgpack::Writer& w, double number) { w.f64(number); }
void value(msgpack::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.str(*text);
  else
    w.nil();
}
void value(msgpack::Writer& w, const std::vector<SnapshotEntry>& entries) {
  w.array(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write_snapshot_entry(w, e);
}

void pairs(msgpack::Writer&) {}

template <class V, class... Rest>
void pairs(msgpack::Writer& w, std::string_view key, const V& v, const Rest&... rest) {
  w.str(key);
  value(w, v);
  pairs(w, rest...);
}

// A map of the keys and values given in turn, its size counted from them.
template <class... KeysAndValues>
void map_of(msgpack::Writer& w, const KeysAndValues&... kv) {
  static_assert(sizeof...(kv) % 2 == 0, "a key without its value");
  w.map(static_cast<std::uint32_t>(sizeof...(kv) / 2));
  pairs(w, kv...);
}

}  // namespace

std::string_view kind_name(const L2Message& message) noexcept { return kKindNames[message.kind.index()]; }

void write_snapshot_entry(msgpack::Writer& w, const SnapshotEntry& e) {
  map_of(w, "position", std::int64_t{e.position}, "side", e.side, "price", e.price, "size", e.size, "exchange",
         e.exchange);
}

void write_envelope(msgpack::Writer& w, std::uint64_t seq, const L2Message& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const auto envelope = [&](const auto&... kv) {
          map_of(w, "seq", seq, "type", kind_name(message), "symbol", m.symbol, kv...);
        };
        if constexpr (std::is_same_v<T, L2Message::Depth>) {
          envelope("position", std::int64_t{m.position}, "operation", std::int64_t{m.operation}, "side", m.side,
                   "price", m.price, "size", m.size, "exchange", m.exchange);
        } else if constexpr (std::is_same_v<T, L2Message::Trade>) {
          envelope("time", m.time, "price", m.price, "size", m.size, "exchange", m.exchange);
        } else if constexpr (std::is_same_v<T, L2Message::RtVolume>) {
          envelope("total_volume", m.total_volume, "vwap", m.vwap);
        } else if constexpr (std::is_same_v<T, L2Message::ContractInfo>) {
          envelope("long_name", m.long_name, "industry", m.industry, "category", m.category);
        } else if constexpr (std::is_same_v<T, L2Message::Snapshot>) {
          envelope("bids", m.bids, "asks", m.asks);
        } else if constexpr (std::is_same_v<T, L2Message::DepthStatus>) {
          envelope("message", m.message);
        } else {
          envelope("limit_up", m.limit_up, "limit_down", m.limit_down, "indicator", m.indicator);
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
