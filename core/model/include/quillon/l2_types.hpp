#pragma once
// Feed records other than depth rows, and (below) the relay's message model.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillon/error.hpp"

namespace quillon {

// One trade print for Time & Sales.
struct TradeUpdate {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

// Day volume and VWAP; a field that is not above zero carries no new value.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct CompanyDetails {
  std::string long_name;
  std::string industry;
  std::string category;
};
// Absent when the company was not found or the lookup failed.
using CompanyInfo = std::optional<CompanyDetails>;

// A command from the session to its running relay client.
struct ControlCommand {
  enum class Kind : std::uint8_t { SetDepth };
  Kind kind = Kind::SetDepth;
  std::int32_t depth = 0;

  static ControlCommand set_depth(std::int32_t depth) { return {Kind::SetDepth, depth}; }
};

}  // namespace quillon

// ---- Relay message model ----

namespace quillon {

// One row of a relay snapshot. The side is the relay's own text; dispatch maps it.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay gives none
};

// The seven kinds of relay message, named as L2Message::Depth and so on. They live outside
// L2Message so that they are complete (default members included) where its variant needs them.
namespace l2_message {

struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // the relay's raw value; dispatch maps it
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};
struct Trade {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};
struct RtVolume {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
};
struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
};
struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
};
struct DepthStatus {
  std::string symbol;
  std::string message;
};
struct Luld {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

}  // namespace l2_message

// One relay message. The alternative held is its kind; the order of the alternatives is the
// relay's kind index ("depth" 0 ... "luld" 6).
struct L2Message {
  using Depth = l2_message::Depth;
  using Trade = l2_message::Trade;
  using RtVolume = l2_message::RtVolume;
  using ContractInfo = l2_message::ContractInfo;
  using Snapshot = l2_message::Snapshot;
  using DepthStatus = l2_message::DepthStatus;
  using Luld = l2_message::Luld;

  using Kind = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;
  Kind kind;
};

// Bytes of an exchange text that a decoded record keeps (depth rows, snapshot rows, trades). A
// real one is a few letters; a longer one is cut between two characters, and the rest of the
// record is kept as it came.
inline constexpr std::size_t kMaxExchangeBytes = 64;

// One relay record: its sequence number and its message.
struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
  // An exchange text of the record was longer than kMaxExchangeBytes and was cut.
  bool exchange_cut = false;

  // Reads the first MessagePack value of one record (a datagram, a stream payload or a binary
  // frame); bytes after it are ignored. The error text names the problem and is meant for a
  // debug log line.
  static Result<L2Envelope> decode(std::span<const std::uint8_t> bytes);
  static Result<L2Envelope> decode(std::string_view bytes);
};

}  // namespace quillon
