#pragma once
// The records that reach the page: seven event payloads and two command results. Each is written as
// compact JSON with its keys in field order; floats in their shortest round-trip form with a
// fractional part kept (1.0), non-finite floats and absent values as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "quillon/book.hpp"

namespace quillon_gui {

struct DepthUpdatePayload {
  std::vector<quillon::AggregatedLevel> bids;
  std::vector<quillon::AggregatedLevel> asks;
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 0.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const CompanyInfoPayload&) const = default;
};

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
  std::optional<std::string> protocol;
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;  // the feed's indicator never reaches the band record
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
};

struct SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
};

std::string to_json(const quillon::AggregatedLevel& level);
std::string to_json(const DepthUpdatePayload& p);
std::string to_json(const TradeUpdatePayload& p);
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const LuldUpdatePayload& p);
std::string to_json(const LuldConnectionStatusPayload& p);
std::string to_json(const StatePayload& p);
std::string to_json(const SettingsPayload& p);
// The depth-status payload is the text itself as one JSON string.
std::string depth_status_json(std::string_view text);

// Appends one float as the page reads it: shortest round-trip digits, "1.0" for one, null when
// not finite. Shared by every writer so that all payloads agree.
void append_json_number(std::string& out, double value);
// Appends a JSON string; bytes that are not UTF-8 become U+FFFD rather than invalid JSON.
void append_json_string(std::string& out, std::string_view text);

// For command results, which the shell answers with as JSON values.
Json to_json_value(const StatePayload& p);
Json to_json_value(const SettingsPayload& p);

}  // namespace quillon_gui
