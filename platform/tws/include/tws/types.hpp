#pragma once
// The records the TWS API client sends and delivers: the contract of a request, the items of each
// subscription stream and the contract-details record. Plain values; texts are always valid UTF-8
// (bytes that were not are replaced with U+FFFD on decoding).
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace tws {

// The instrument a request is about, in the gateway's twelve contract fields.
struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;

  bool operator==(const Contract&) const = default;
};

// A US stock routed through SMART: the symbol as given, "STK", "SMART", "USD", the rest empty or 0.
Contract stock_contract(std::string symbol);

// --- items shared by every stream ---------------------------------------------------------------

// A message of the gateway about one request (its ERR_MSG): errors, refusals and notices alike.
// Which codes count as notices is the caller's decision.
struct GatewayMessage {
  std::int32_t code = 0;
  std::string text;
  std::int64_t time_ms = 0;  // the gateway's time of the message when it sends one, else 0

  // "<code>: <text>", e.g. "200: No security definition has been found for the request."
  std::string describe() const;
  bool operator==(const GatewayMessage&) const = default;
};

// A failure of our own side that concerns this request (for example a frame for it that could not
// be decoded). The stream goes on.
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};

// The stream is over: the connection to the gateway is gone for good, or the gateway ended the
// request. Every later next() delivers it again.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};

// --- market depth ---------------------------------------------------------------------------------

// One row change of MARKET_DEPTH: operation 0 insert, 1 update, 2 delete; side 0 ask, 1 bid. Values
// are passed on as the gateway sent them, unknown codes included. An unset price or size is NaN.
struct DepthRow {
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
  bool operator==(const DepthRow&) const = default;
};

// One row change of MARKET_DEPTH_L2. With smart depth the market maker is the quoting exchange.
struct DepthRowMm {
  std::int32_t position = 0;
  std::string market_maker;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = false;
  bool operator==(const DepthRowMm&) const = default;
};

using DepthItem = std::variant<DepthRow, DepthRowMm, GatewayMessage, Failure, EndOfStream>;

// --- tick-by-tick trades --------------------------------------------------------------------------

// One trade print of a "Last" or "AllLast" tick-by-tick stream.
struct TradePrint {
  std::chrono::sys_seconds time{};  // the gateway's Unix time, whole seconds, UTC
  double price = 0.0;
  double size = 0.0;  // NaN when unset
  std::string exchange;
  std::int32_t tick_type = 0;   // 1 Last, 2 AllLast
  std::int32_t attributes = 0;  // bit 0 past limit, bit 1 unreported
  std::string special_conditions;
  bool operator==(const TradePrint&) const = default;
};

using TradeItem = std::variant<TradePrint, GatewayMessage, Failure, EndOfStream>;

// --- streaming market data ----------------------------------------------------------------------

// TICK_SIZE, e.g. tick type 8 (day volume). NaN when unset.
struct SizeTick {
  std::int32_t tick_type = 0;
  double size = 0.0;
  bool operator==(const SizeTick&) const = default;
};

// TICK_STRING, e.g. tick type 48 (RT Volume: "price;size;time;total volume;vwap;single trade").
struct TextTick {
  std::int32_t tick_type = 0;
  std::string text;
  bool operator==(const TextTick&) const = default;
};

// Any other market-data message for the request (price ticks, generic ticks, the market-data type,
// tick parameters, ...), with its message id and, where it has one, its tick type (else -1).
struct OtherMarketData {
  std::int32_t message_id = 0;
  std::int32_t tick_type = -1;
  bool operator==(const OtherMarketData&) const = default;
};

using MarketDataItem =
    std::variant<SizeTick, TextTick, OtherMarketData, GatewayMessage, Failure, EndOfStream>;

// --- contract details -----------------------------------------------------------------------------

// One CONTRACT_DATA record: the contract as the gateway describes it and the company's texts.
struct ContractDetails {
  Contract contract;  // symbol, sec_type, expiry, strike, right, exchange, currency,
                      // local_symbol, trading_class, con_id, multiplier, primary_exchange
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  bool operator==(const ContractDetails&) const = default;
};

}  // namespace tws
