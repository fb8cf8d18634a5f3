/*
 * Builds the byte frames this client sends to the gateway: the opening hello and one frame per
 * request. Each request follows one pattern: it checks its text fields with sendable, opens a
 * FrameWriter on the caller's buffer, which reserves a 4-byte big-endian length slot, appends
 * NUL-terminated fields, then calls finish to write the payload length into that slot. Requests
 * that carry a contract share contract_block for its fields, and those that can fail return their
 * Error before any writer opens, so out is left exactly as it was.
 */
#include "tws/codec.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace tws::wire {

namespace {

// Writes v big-endian into out[at] to out[at+3]; those bytes must already exist, so callers size
// the buffer first. For example 0x00000102 becomes 00 00 01 02.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 24);
  out[at + 1] = static_cast<std::uint8_t>(v >> 16);
  out[at + 2] = static_cast<std::uint8_t>(v >> 8);
  out[at + 3] = static_cast<std::uint8_t>(v);
}

// What the gateway accepts in a text field; anything else, a NUL above all, would change the frame.
bool sendable(std::string_view s) {
  // Accepts printable ASCII from 0x20 to 0x7e plus tab, LF and CR; any other byte, including every
  // byte of 0x80 or above, rejects the whole string, while an empty string passes.
  for (unsigned char ch : s)
    if (!((ch >= 0x20 && ch < 0x7f) || ch == '\t' || ch == '\n' || ch == '\r')) return false;
  return true;
}

// Checks the ten text fields in a fixed order and reports only the first that fails, by name;
// con_id and strike are numbers and are not checked here.
std::optional<Error> check_contract(const Contract& c) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"symbol", &c.symbol},
      {"security type", &c.sec_type},
      {"expiry", &c.last_trade_date_or_contract_month},
      {"right", &c.right},
      {"multiplier", &c.multiplier},
      {"exchange", &c.exchange},
      {"primary exchange", &c.primary_exchange},
      {"currency", &c.currency},
      {"local symbol", &c.local_symbol},
      {"trading class", &c.trading_class},
  };
  for (const auto& [name, text] : texts)
    if (!sendable(*text))
      return Error(std::string("the contract's ") + name + " holds characters the gateway cannot take");
  return std::nullopt;
}

// The order of these fields is their order on the wire, and every request that sends a contract
// relies on it, so reordering them changes each of those frames.
void contract_block(FrameWriter& w, const Contract& c) {
  w.field(static_cast<std::int64_t>(c.con_id))
      .field(c.symbol)
      .field(c.sec_type)
      .field(c.last_trade_date_or_contract_month)
      .field(c.strike)
      .field(c.right)
      .field(c.multiplier)
      .field(c.exchange)
      .field(c.primary_exchange)
      .field(c.currency)
      .field(c.local_symbol)
      .field(c.trading_class);
}

}  // namespace

// Produces the letters A, P, I, a zero byte, then the version range as length-prefixed text. If
// the bounds were 100 and 187, the text would be v100..187, 9 bytes long, giving a 17-byte frame
// with 00 00 00 09 at offset 4.
Bytes hello() {
  // Built in place at its final size: GCC 12 at -O3 reports false overlaps and bounds for the
  // string concatenation and the vector insert this took before.
  std::string range = "v";
  range += std::to_string(kAdvertisedMinVersion);
  range += "..";
  range += std::to_string(kMaxVersion);
  // The zero fill leaves byte 3 as the separator after the three letters.
  Bytes out(8 + range.size(), 0);
  out[0] = 'A';
  out[1] = 'P';
  out[2] = 'I';
  put_u32(out, 4, static_cast<std::uint32_t>(range.size()));
  std::copy(range.begin(), range.end(), out.begin() + 8);
  return out;
}

// Records where this frame starts so several frames can follow one another in one buffer, and
// reserves the 4 length bytes that finish fills in.
FrameWriter::FrameWriter(Bytes& out) : out_(out), start_(out.size()) { out_.resize(start_ + 4); }

// Each field is its raw bytes followed by one NUL; an empty text still emits that NUL, which is
// how the empty trailing fields are sent.
FrameWriter& FrameWriter::field(std::string_view text) {
  out_.insert(out_.end(), text.begin(), text.end());
  out_.push_back(0);
  return *this;
}

FrameWriter& FrameWriter::field(std::int64_t value) {
  // A decimal int64 needs at most 20 characters with its sign, so 24 leaves to_chars enough room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return field(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

FrameWriter& FrameWriter::field(double value) {
  // Shortest round-trip form: 0 -> "0", 189.5 -> "189.5", as the reference's C++ client writes them.
  char buf[32];
  // The shortest form of a double runs to roughly two dozen characters at most, so 32 is room
  // enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return field(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// The length counts only the payload after the slot: with start_ at 0 and out_ at 14 bytes it
// writes 10. Without this call the slot stays zero.
void FrameWriter::finish() { put_u32(out_, start_, static_cast<std::uint32_t>(out_.size() - start_ - 4)); }

// The fields after the two leading numbers are the client id and an empty text.
void start_api(Bytes& out, std::int32_t client_id) {
  FrameWriter w(out);
  w.field(71).field(2).field(static_cast<std::int64_t>(client_id)).field("");
  w.finish();
}

std::optional<Error> req_mkt_depth(Bytes& out, int /*version*/, std::int32_t req_id, const Contract& c,
                                   std::int32_t rows, bool smart_depth) {
  // The check runs before the writer opens, so a rejected contract appends nothing to out.
  if (auto e = check_contract(c)) return e;
  FrameWriter w(out);
  w.field(10).field(5).field(static_cast<std::int64_t>(req_id));
  contract_block(w, c);
  w.field(static_cast<std::int64_t>(rows)).field(smart_depth).field("");
  w.finish();
  return std::nullopt;
}

void cancel_mkt_depth(Bytes& out, int /*version*/, std::int32_t req_id, bool smart_depth) {
  FrameWriter w(out);
  w.field(11).field(1).field(static_cast<std::int64_t>(req_id)).field(smart_depth);
  w.finish();
}

std::optional<Error> req_tick_by_tick(Bytes& out, int /*version*/, std::int32_t req_id,
                                      const Contract& c, std::string_view tick_type,
                                      std::int32_t historical_ticks, bool ignore_size) {
  if (auto e = check_contract(c)) return e;
  // The tick type goes on the wire as text, so it gets the same check as the contract's fields.
  if (!sendable(tick_type)) return Error("the tick-by-tick type holds characters the gateway cannot take");
  FrameWriter w(out);
  w.field(97).field(static_cast<std::int64_t>(req_id));
  contract_block(w, c);
  w.field(tick_type).field(static_cast<std::int64_t>(historical_ticks)).field(ignore_size);
  w.finish();
  return std::nullopt;
}

void cancel_tick_by_tick(Bytes& out, std::int32_t req_id) {
  FrameWriter w(out);
  w.field(98).field(static_cast<std::int64_t>(req_id));
  w.finish();
}

std::optional<Error> req_mkt_data(Bytes& out, int /*version*/, std::int32_t req_id, const Contract& c,
                                  std::string_view generic_ticks, bool snapshot,
                                  bool regulatory_snapshot) {
  if (auto e = check_contract(c)) return e;
  if (!sendable(generic_ticks)) return Error("the generic tick list holds characters the gateway cannot take");
  FrameWriter w(out);
  w.field(1).field(11).field(static_cast<std::int64_t>(req_id));
  contract_block(w, c);
  w.field(false)  // no delta-neutral contract
      .field(generic_ticks)
      .field(snapshot)
      .field(regulatory_snapshot)
      .field("");
  w.finish();
  return std::nullopt;
}

void cancel_mkt_data(Bytes& out, std::int32_t req_id) {
  FrameWriter w(out);
  w.field(2).field(2).field(static_cast<std::int64_t>(req_id));
  w.finish();
}

std::optional<Error> req_contract_details(Bytes& out, int version, std::int32_t req_id,
                                          const Contract& c) {
  if (auto e = check_contract(c)) return e;
  FrameWriter w(out);
  w.field(9).field(8).field(static_cast<std::int64_t>(req_id));
  contract_block(w, c);
  w.field(false)  // include expired
      .field("")  // sec id type
      .field("");  // sec id
  // Only this request depends on the negotiated version: below 176 the frame ends after the sec id
  // field.
  if (version >= 176) w.field("");  // issuer id
  w.finish();
  return std::nullopt;
}

}  // namespace tws::wire
