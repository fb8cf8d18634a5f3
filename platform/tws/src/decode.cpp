/*
 * Turns one frame payload into the reused Message `out` and returns the first field error, or
 * nothing. decode reads the message id, then decode_body picks the field list for that id and
 * reads it through Fields. Fields prefixes each failure with the message's name and keeps it until
 * take_error. body<T> keeps whatever alternative the Message already holds, so text buffers are
 * reused from frame to frame. Ids nobody here handles, and tick-by-tick kinds other than 1 and 2,
 * become Skipped. Empty or marker numbers read as 0 for integers and NaN for reals.
 */
#include "tws/codec.hpp"

#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace tws::wire {

namespace {

// Used only to prefix error messages. When the message id itself failed to read, message_id is
// still 0, which falls to "message".
const char* message_name(int id) {
  switch (id) {
    case in::kTickPrice: return "TICK_PRICE";
    case in::kTickSize: return "TICK_SIZE";
    case in::kErrMsg: return "ERR_MSG";
    case in::kNextValidId: return "NEXT_VALID_ID";
    case in::kContractData: return "CONTRACT_DATA";
    case in::kMarketDepth: return "MARKET_DEPTH";
    case in::kMarketDepthL2: return "MARKET_DEPTH_L2";
    case in::kManagedAccts: return "MANAGED_ACCTS";
    case in::kTickGeneric: return "TICK_GENERIC";
    case in::kTickString: return "TICK_STRING";
    case in::kContractDataEnd: return "CONTRACT_DATA_END";
    case in::kTickSnapshotEnd: return "TICK_SNAPSHOT_END";
    case in::kMarketDataType: return "MARKET_DATA_TYPE";
    case in::kTickReqParams: return "TICK_REQ_PARAMS";
    case in::kTickByTick: return "TICK_BY_TICK";
    default: return "message";
  }
}

// A field's raw text, made fit for an error message: valid UTF-8, no control bytes, bounded.
std::string quoted(std::string_view raw) {
  // Cutting at 40 bytes can split a multibyte character; the repair then replaces the broken tail.
  // A 100-byte field shows its first 40 bytes followed by ...".
  constexpr std::size_t kShown = 40;
  std::string s = ::text::repair_utf8(raw.substr(0, kShown));
  // Control bytes and DEL become '?', so a field holding separators or newlines cannot break the
  // log line it lands in.
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return "\"" + s + (raw.size() > kShown ? "...\"" : "\"");
}

// The texts the gateway writes for "no value": an empty field and its int, long and Java double
// maxima (and the long minimum some clients write). Compared as text: "9223372036854775808" reads as
// the same double as the long maximum, yet it is a real (saturating) number, not a marker.
bool is_unset_marker(std::string_view raw) noexcept {
  return raw == "2147483647" || raw == "9223372036854775807" || raw == "-9223372036854775808" ||
         raw == "1.7976931348623157E308";
}

// A decimal text that from_chars found too large or too small for a double: its infinity or its
// zero, with its sign, by the decimal magnitude of its digits and exponent.
double beyond_double(std::string_view raw) noexcept {
  const bool negative = !raw.empty() && raw.front() == '-';
  if (negative) raw.remove_prefix(1);
  // Runs only on texts from_chars rejected as out of range. A positive decimal magnitude must
  // therefore mean overflow, and any other magnitude must mean underflow.
  std::int64_t magnitude = 0;  // the power of ten of the first significant digit
  bool significant = false;
  std::size_t i = 0;
  std::int64_t int_digits = 0;
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    if (significant) ++int_digits;
    else if (raw[i] != '0') significant = true;
  }
  // The power of ten of a first significant digit in the integer part is the number of digits
  // after it. For "123e400": 2 digits follow, 2 + 400 > 0, infinity.
  if (significant) magnitude = int_digits;
  if (i < raw.size() && raw[i] == '.') {
    std::int64_t place = 0;
    for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      --place;
      // A first significant digit after the point sets a negative magnitude. For "0.001e-400":
      // place -3, so -3 - 400 ≤ 0 and the result is zero.
      if (!significant && raw[i] != '0') {
        significant = true;
        magnitude = place;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    const bool exp_negative = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (raw[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  const double value = significant && magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

// Typed reads of the fields of one payload, numbered as the reference's tables number them.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> payload, Message& msg) : r_(payload), msg_(msg) {}

  bool text(std::string_view& out, const char* name) {
    if (r_.next(out)) return true;
    // At the failure, consumed() gives the field's number. A field cut short and a frame that ends
    // between fields get different wording.
    fail(r_.truncated() ? "the frame ends inside field " + std::to_string(r_.consumed()) + " (" + name + ")"
                        : "the frame ends before field " + std::to_string(r_.consumed()) + " (" + name + ")");
    return false;
  }

  bool skip(const char* name) {
    std::string_view ignored;
    return text(ignored, name);
  }

  bool str(std::string& out, const char* name) {
    std::string_view raw;
    if (!text(raw, name)) return false;
    // Valid text is copied unchanged; anything else is repaired, so every string in a Message is
    // valid UTF-8.
    if (::text::is_valid_utf8(raw))
      out.assign(raw);
    else
      out = ::text::repair_utf8(raw);
    return true;
  }

  template <class Int>
  bool integer(Int& out, const char* name) {
    std::string_view raw;
    if (!text(raw, name)) return false;
    if (raw.empty()) {  // the reference decoders read an empty integer as 0
      out = 0;
      return true;
    }
    // Most fields are a few plain digits: read those directly, leave the rest to from_chars.
    if (raw.size() <= 9) {
      std::int64_t v = 0;
      std::size_t i = raw[0] == '-' ? 1 : 0;
      bool digits = i < raw.size();
      for (; i < raw.size() && digits; ++i) {
        const unsigned d = static_cast<unsigned char>(raw[i]) - '0';
        digits = d <= 9;
        v = v * 10 + d;
      }
      if (digits) {
        if (raw[0] == '-') v = -v;
        // The range check picks the type: "3000000000" fits int64 but not int32. Longer or failing
        // texts reach from_chars, which reports out-of-range values with their own wording.
        if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max()) {
          out = static_cast<Int>(v);
          return true;
        }
      }
    }
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
    if (ec == std::errc() && end == raw.data() + raw.size()) return true;
    // The field has already been consumed, hence the minus one to name it.
    fail("field " + std::to_string(r_.consumed() - 1) + " (" + name + ") is not " +
         (ec == std::errc::result_out_of_range ? "an integer in range: " : "an integer: ") + quoted(raw));
    return false;
  }

  bool boolean(bool& out, const char* name) {
    std::int64_t v = 0;
    if (!integer(v, name)) return false;
    // Any positive integer is true; 0 and negatives are false.
    out = v > 0;
    return true;
  }

  bool real(double& out, const char* name) {
    std::string_view raw;
    if (!text(raw, name)) return false;
    // Markers are checked before parsing, so a price sent as 2147483647 becomes NaN, not a huge
    // number.
    if (raw.empty() || is_unset_marker(raw)) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
    if (ec == std::errc::result_out_of_range && end == raw.data() + raw.size()) {
      // Past what a double holds: it keeps its sign and its size, so a size saturates later on.
      out = beyond_double(raw);
      return true;
    }
    // A partial parse such as "1.5x" is an error, not 1.5.
    if (ec != std::errc() || end != raw.data() + raw.size()) {
      fail("field " + std::to_string(r_.consumed() - 1) + " (" + name + ") is not a number: " + quoted(raw));
      return false;
    }
    return true;
  }

  // Each decode chain stops at its first false, so the stored error is the first failure.
  std::optional<Error> take_error() { return std::move(error_); }

 private:
  void fail(std::string what) { error_.emplace(std::string(message_name(msg_.message_id)) + ": " + what); }

  FieldReader r_;
  Message& msg_;
  std::optional<Error> error_;
};

// Fields a decoder does not write keep their values from an earlier frame of the same kind. This
// is why decode_err zeroes time_ms itself.
template <class T>
T& body(Message& m) {
  if (auto* p = std::get_if<T>(&m.body)) return *p;
  return m.body.template emplace<T>();
}

bool decode_err(Fields& f, int version, Message& m) {
  auto& e = body<ErrMsg>(m);
  // Below 194 a version field comes before the id.
  if (version < 194 && !f.skip("version")) return false;
  if (!f.integer(e.id, "id")) return false;
  // The error's id is the request it concerns; a negative id leaves req_id negative, which marks a
  // connection-wide notice.
  m.req_id = e.id;
  if (!f.integer(e.message.code, "code") || !f.str(e.message.text, "message")) return false;
  e.message.time_ms = 0;
  return true;  // advancedOrderRejectJson and, from 194, the time are not needed and may be absent
}

bool decode_contract_data(Fields& f, int version, Message& m) {
  // Below 164 a version field comes before reqId.
  if (version < 164 && !f.skip("version")) return false;
  if (!f.integer(m.req_id, "reqId")) return false;
  auto& d = body<ContractDetails>(m);
  Contract& c = d.contract;
  // Read only so that a malformed value fails the frame; the value itself is dropped.
  std::int64_t ignored = 0;
  return f.str(c.symbol, "symbol") && f.str(c.sec_type, "secType") &&
         f.str(c.last_trade_date_or_contract_month, "lastTradeDateOrContractMonth") &&
         f.real(c.strike, "strike") && f.str(c.right, "right") && f.str(c.exchange, "exchange") &&
         f.str(c.currency, "currency") && f.str(c.local_symbol, "localSymbol") &&
         f.str(d.market_name, "marketName") && f.str(c.trading_class, "tradingClass") &&
         f.integer(c.con_id, "conId") && f.real(d.min_tick, "minTick") &&
         f.str(c.multiplier, "multiplier") && f.str(d.order_types, "orderTypes") &&
         f.str(d.valid_exchanges, "validExchanges") && f.integer(ignored, "priceMagnifier") &&
         f.integer(ignored, "underConId") && f.str(d.long_name, "longName") &&
         f.str(c.primary_exchange, "primaryExchange") && f.str(d.contract_month, "contractMonth") &&
         f.str(d.industry, "industry") && f.str(d.category, "category") &&
         f.str(d.subcategory, "subcategory") && f.str(d.time_zone_id, "timeZoneId");
  // The rest (trading hours, rules, sec ids, size rules) is not used by anyone here.
}

bool decode_body(Fields& f, int version, Message& m) {
  switch (m.message_id) {
    case in::kErrMsg:
      return decode_err(f, version, m);
    case in::kNextValidId:
      // No reqId is read here, so req_id stays -1.
      return f.skip("version") && f.integer(body<NextValidId>(m).order_id, "orderId");
    case in::kManagedAccts:
      return f.skip("version") && f.str(body<ManagedAccounts>(m).accounts, "accountsList");
    case in::kMarketDepth: {
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      auto& r = body<DepthRow>(m);
      return f.integer(r.position, "position") && f.integer(r.operation, "operation") &&
             f.integer(r.side, "side") && f.real(r.price, "price") && f.real(r.size, "size");
    }
    case in::kMarketDepthL2: {
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      auto& r = body<DepthRowMm>(m);
      return f.integer(r.position, "position") && f.str(r.market_maker, "marketMaker") &&
             f.integer(r.operation, "operation") && f.integer(r.side, "side") && f.real(r.price, "price") &&
             f.real(r.size, "size") && f.boolean(r.smart_depth, "isSmartDepth");
    }
    case in::kTickSize: {
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      auto& t = body<SizeTick>(m);
      return f.integer(t.tick_type, "tickType") && f.real(t.size, "size");
    }
    case in::kTickString: {
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      auto& t = body<TextTick>(m);
      return f.integer(t.tick_type, "tickType") && f.str(t.text, "value");
    }
    case in::kTickPrice:
    case in::kTickGeneric: {
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      auto& o = body<OtherMarketData>(m);
      // The tick type is read, and the message id is kept to tell a price tick from a generic one.
      o.message_id = m.message_id;
      return f.integer(o.tick_type, "tickType");
    }
    case in::kMarketDataType:
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      // Assigned whole because no tick type is read; -1 marks "none".
      body<OtherMarketData>(m) = OtherMarketData{m.message_id, -1};
      return true;
    case in::kTickReqParams:
      // Unlike its neighbours, no version field is read before the id.
      if (!f.integer(m.req_id, "reqId")) return false;
      body<OtherMarketData>(m) = OtherMarketData{m.message_id, -1};
      return true;
    case in::kTickSnapshotEnd:
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      body<SnapshotEnd>(m);
      return true;
    case in::kContractData:
      return decode_contract_data(f, version, m);
    case in::kContractDataEnd:
      if (!f.skip("version") || !f.integer(m.req_id, "reqId")) return false;
      body<ContractDataEnd>(m);
      return true;
    case in::kTickByTick: {
      std::int32_t kind = 0;
      // The id and kind come first; the kind decides whether the rest of the frame is read at all.
      if (!f.integer(m.req_id, "reqId") || !f.integer(kind, "tickType")) return false;
      if (kind != 1 && kind != 2) {  // bid/ask and midpoint ticks: nobody here asks for them
        body<Skipped>(m);
        return true;
      }
      auto& t = body<TradePrint>(m);
      t.tick_type = kind;
      std::int64_t secs = 0;
      if (!f.integer(secs, "time")) return false;
      // The seconds are taken as Unix time, so a negative value lands before the epoch without an
      // error.
      t.time = std::chrono::sys_seconds(std::chrono::seconds(secs));
      return f.real(t.price, "price") && f.real(t.size, "size") && f.integer(t.attributes, "tickAttribLast") &&
             f.str(t.exchange, "exchange") && f.str(t.special_conditions, "specialConditions");
    }
    default:
      // req_id stays -1, so a frame of an unknown id is dropped without a stream ever seeing it.
      body<Skipped>(m);
      return true;
  }
}

}  // namespace

std::optional<Error> decode(std::span<const std::uint8_t> payload, int version, Message& out) {
  // Reset first, so a frame whose id fails to read reports message_id 0 and req_id -1 rather than
  // the previous frame's values.
  out.message_id = 0;
  out.req_id = -1;
  Fields f(payload, out);
  // decode_body's result is not needed: a false return always comes with a stored error. When the
  // failure comes after reqId, req_id is already set and the error can reach that request's
  // stream.
  if (f.integer(out.message_id, "message id")) decode_body(f, version, out);
  return f.take_error();
}

}  // namespace tws::wire
