#pragma once
// Relay records as the relay writes them, for the fake relay, the demo simulator, tests and
// benchmarks. The canonical form is one map: "seq", "type" by name, then every field of the kind
// by name in its table order; "exchange" is written even when empty, an absent "indicator" as nil,
// snapshot entries as maps by name. Other encodings are built with msgpack::Writer directly.
#include <cstdint>
#include <string_view>
#include <vector>

#include "msgpack/writer.hpp"
#include "quillon/l2_types.hpp"

namespace quillon::test_records {

// The kind's name as "type" carries it ("depth", ..., "luld").
std::string_view kind_name(const L2Message& message) noexcept;

std::vector<std::uint8_t> encode_envelope(std::uint64_t seq, const L2Message& message);
void write_envelope(msgpack::Writer& out, std::uint64_t seq, const L2Message& message);
void write_snapshot_entry(msgpack::Writer& out, const SnapshotEntry& entry);

// The typical depth record: "ABAT", position 0, operation 1, side "bid", price 3.25, size 500,
// exchange "NSDQ"; with "seq" it is a map of nine entries.
L2Message typical_depth();
// A snapshot of `per_side` bids and `per_side` asks at positions 0.. with distinct prices.
L2Message snapshot_of(int per_side);
// One message of each kind, in kind-index order.
std::vector<L2Message> one_of_each_kind();

}  // namespace quillon::test_records
