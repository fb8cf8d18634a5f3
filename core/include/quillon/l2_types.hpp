#pragma once
// Feed records other than depth rows, and (below) the relay's message model.
#include <cstdint>
#include <optional>
#include <string>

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
