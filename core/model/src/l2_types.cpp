#include "quillon/l2_types.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "msgpack/reader.hpp"
#include "text/utf8.hpp"

namespace quillon {
namespace {

using msgpack::Format;
using msgpack::Reader;
using msgpack::Type;
using msgpack::Value;

constexpr std::array<std::string_view, 7> kKindNames = {"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

bool is_text_like(const Value& v) noexcept { return v.type() == Type::Str || v.type() == Type::Bin; }

// Only these three encodings may carry a kind index or a field index; the relay never sends others
// and accepting them would make two encodings of one record mean different things.
bool is_index_encoding(const Value& v) noexcept {
  return v.format == Format::PositiveFixint || v.format == Format::Uint8 || v.format == Format::Uint64;
}

// A short, printable rendering of relay bytes for an error text (the log must stay one clean line).
std::string quoted(std::string_view s) {
  constexpr std::size_t kMaxShown = 40;
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size() && k < kMaxShown; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > kMaxShown) out += "...";
  return out + "\"";
}

std::string integer_text(const Value& v) {
  return v.negative ? std::to_string(v.as_int()) : std::to_string(v.as_uint());
}

// What a value is, with its encoding, for "invalid type" texts.
std::string describe(const Value& v) {
  const std::string enc = " (" + std::string(msgpack::format_name(v.format)) + ")";
  switch (v.type()) {
    case Type::Nil: return "nil";
    case Type::Bool: return v.boolean ? "boolean true" : "boolean false";
    case Type::Int: return "integer " + integer_text(v) + enc;
    case Type::Float: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      return std::string("float ") + buf + enc;
    }
    case Type::Str: return "text " + quoted(v.data);
    case Type::Bin: return "binary " + quoted(v.data);
    case Type::Array: return "array of " + std::to_string(v.count) + " elements";
    case Type::Map: return "map of " + std::to_string(v.count) + " entries";
    case Type::Ext: return "extension of type " + std::to_string(v.ext_type);
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The fields of each record, in table order: the order gives each field's index.
// Exchange: a text kept to its first kMaxExchangeBytes, cut between characters.
enum class Field : std::uint8_t { Text, OptText, Exchange, I32, I64, F64, Entries };
struct FieldSpec {
  std::string_view name;
  Field type;
  bool required;
};

constexpr FieldSpec kDepthFields[] = {{"symbol", Field::Text, true},   {"position", Field::I32, true},
                                      {"operation", Field::I32, true}, {"side", Field::Text, true},
                                      {"price", Field::F64, true},     {"size", Field::I64, true},
                                      {"exchange", Field::Exchange, false}};
constexpr FieldSpec kTradeFields[] = {{"symbol", Field::Text, true},
                                      {"time", Field::Text, true},
                                      {"price", Field::F64, true},
                                      {"size", Field::I64, true},
                                      {"exchange", Field::Exchange, false}};
constexpr FieldSpec kRtVolumeFields[] = {
    {"symbol", Field::Text, true}, {"total_volume", Field::F64, true}, {"vwap", Field::F64, true}};
constexpr FieldSpec kContractInfoFields[] = {{"symbol", Field::Text, true},
                                             {"long_name", Field::Text, true},
                                             {"industry", Field::Text, true},
                                             {"category", Field::Text, true}};
constexpr FieldSpec kSnapshotFields[] = {
    {"symbol", Field::Text, true}, {"bids", Field::Entries, true}, {"asks", Field::Entries, true}};
constexpr FieldSpec kDepthStatusFields[] = {{"symbol", Field::Text, true}, {"message", Field::Text, true}};
constexpr FieldSpec kLuldFields[] = {{"symbol", Field::Text, true},
                                     {"limit_up", Field::F64, true},
                                     {"limit_down", Field::F64, true},
                                     {"indicator", Field::OptText, false}};
constexpr FieldSpec kEntryFields[] = {{"position", Field::I32, true},
                                      {"side", Field::Text, true},
                                      {"price", Field::F64, true},
                                      {"size", Field::I64, true},
                                      {"exchange", Field::Exchange, false}};

// Where each field of a record lives, so one loop can read every kind; the field's type in its
// FieldSpec tells what the slot points at.
using Slot = void*;
template <class T>
Slot slot(T& v) {
  return &v;
}

template <std::size_t N>
using Slots = std::array<Slot, N>;

Slots<7> slots_of(L2Message::Depth& m) {
  return {slot(m.symbol), slot(m.position), slot(m.operation), slot(m.side),
          slot(m.price),  slot(m.size),     slot(m.exchange)};
}
Slots<5> slots_of(L2Message::Trade& m) {
  return {slot(m.symbol), slot(m.time), slot(m.price), slot(m.size), slot(m.exchange)};
}
Slots<3> slots_of(L2Message::RtVolume& m) { return {slot(m.symbol), slot(m.total_volume), slot(m.vwap)}; }
Slots<4> slots_of(L2Message::ContractInfo& m) {
  return {slot(m.symbol), slot(m.long_name), slot(m.industry), slot(m.category)};
}
Slots<3> slots_of(L2Message::Snapshot& m) { return {slot(m.symbol), slot(m.bids), slot(m.asks)}; }
Slots<2> slots_of(L2Message::DepthStatus& m) { return {slot(m.symbol), slot(m.message)}; }
Slots<4> slots_of(L2Message::Luld& m) {
  return {slot(m.symbol), slot(m.limit_up), slot(m.limit_down), slot(m.indicator)};
}
Slots<5> slots_of(SnapshotEntry& e) {
  return {slot(e.position), slot(e.side), slot(e.price), slot(e.size), slot(e.exchange)};
}

template <class T>
constexpr std::span<const FieldSpec> fields_of() {
  if constexpr (std::is_same_v<T, L2Message::Depth>)
    return kDepthFields;
  else if constexpr (std::is_same_v<T, L2Message::Trade>)
    return kTradeFields;
  else if constexpr (std::is_same_v<T, L2Message::RtVolume>)
    return kRtVolumeFields;
  else if constexpr (std::is_same_v<T, L2Message::ContractInfo>)
    return kContractInfoFields;
  else if constexpr (std::is_same_v<T, L2Message::Snapshot>)
    return kSnapshotFields;
  else if constexpr (std::is_same_v<T, L2Message::DepthStatus>)
    return kDepthStatusFields;
  else if constexpr (std::is_same_v<T, L2Message::Luld>)
    return kLuldFields;
  else
    return kEntryFields;
}

std::string field_context(std::string_view name, const std::string& inner) {
  return "field \"" + std::string(name) + "\": " + inner;
}

// How a map key names a field of a record.
enum class KeyMatch { Field, Unknown, Invalid };

// Keys are short: two overlapping word loads compare any of 4 to 16 bytes without a call.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto word4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return word8(x) == word8(y) && word8(x + n - 8) == word8(y + n - 8);
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  for (std::size_t k = 0; k < n; ++k)
    if (x[k] != y[k]) return false;
  return true;
}

// `index` comes in as the field expected next (the relay writes them in table order) and is tried
// first; it goes out as the field the key names.
[[gnu::always_inline]] inline KeyMatch match_key(const Value& key, std::span<const FieldSpec> specs,
                                                 std::size_t& index) noexcept {
  if (is_text_like(key)) {
    if (index < specs.size() && same(key.data, specs[index].name)) return KeyMatch::Field;
    for (std::size_t f = 0; f < specs.size(); ++f)
      if (same(key.data, specs[f].name)) return index = f, KeyMatch::Field;
    return KeyMatch::Unknown;
  }
  if (is_index_encoding(key)) {
    if (key.as_uint() >= specs.size()) return KeyMatch::Unknown;
    index = static_cast<std::size_t>(key.as_uint());
    return KeyMatch::Field;
  }
  return KeyMatch::Invalid;
}

std::string invalid_key(const Value& key) {
  return "invalid key: " + describe(key) +
         ", expected a field name or a field index (positive fixint, uint 8 or uint 64)";
}

// The fields of the record being read and which of them have been seen.
struct Fields {
  std::span<const FieldSpec> specs;
  Slot* slots = nullptr;
  std::uint32_t seen = 0;
  std::size_t expected = 0;  // the field after the last one read
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The record's rules are ordered: the map's structure and "seq" first, then "type", then the
  // kind's fields in arrival order, then the missing ones; the first error in that order is the
  // one reported. The relay writes "type" before the fields, so the fields are read in the same
  // sweep that checks the structure, with their first error held back until the sweep is done.
  // Only a record that puts a field before "type" is swept twice.
  bool run(L2Envelope& out) {
    Reader r(bytes_);
    Value top;
    if (!next(r, top)) return false;
    if (top.type() != Type::Map) return fail(invalid_type(top, "struct L2Envelope"));
    const std::size_t body = r.offset();

    bool have_seq = false;
    int type_keys = 0;
    std::size_t type_at = 0;
    bool field_before_type = false;
    bool held = false;  // the first error of "type" or of a field, reported once the sweep is done
    std::string held_error;
    Fields fields;
    auto hold = [&](std::string text) {
      held = true;
      held_error = std::move(text);
    };

    for (std::uint32_t k = 0; k < top.count; ++k) {
      const std::size_t at_key = r.offset();
      Value key;
      if (!next(r, key)) return false;
      if (is_text_like(key) && same(key.data, "seq")) {
        if (have_seq) return fail("duplicate field \"seq\"");
        have_seq = true;
        if (!read_u64(r, out.seq)) return fail(field_context("seq", error_));
        continue;
      }
      if (is_text_like(key) && same(key.data, "type")) {
        if (++type_keys == 1) {
          type_at = r.offset();
          if (!field_before_type) {
            const std::size_t at_value = r.offset();
            std::size_t kind = 0;
            if (read_kind(r, kind)) {
              fields = start_kind(kind, out.message);
              continue;
            }
            hold(field_context("type", error_));
            r.rewind(at_value);
          }
        }
        if (!skip(r)) return false;
        continue;
      }
      if (fields.slots == nullptr || held || type_keys > 1) {
        // Only the structure matters now: the fields wait for a second sweep, or an earlier
        // error is already held.
        if (type_keys == 0) field_before_type = true;
        r.rewind(at_key);
        if (!skip(r) || !skip(r)) return false;
        continue;
      }
      std::size_t index = fields.expected;
      switch (match_key(key, fields.specs, index)) {
        case KeyMatch::Unknown:
          if (!skip(r)) return false;
          continue;
        case KeyMatch::Invalid:
          hold(invalid_key(key));
          r.rewind(at_key);
          if (!skip(r) || !skip(r)) return false;
          continue;
        case KeyMatch::Field: break;
      }
      const std::size_t at_value = r.offset();
      if (!read_field_once(r, fields, index)) {
        hold(std::move(error_));
        r.rewind(at_value);
        if (!skip(r)) return false;
      }
    }
    if (!have_seq) return fail("missing field \"seq\"");
    if (type_keys == 0) return fail("missing field \"type\"");
    if (type_keys > 1) return fail("duplicate field \"type\"");
    if (field_before_type) {
      std::size_t kind = 0;
      Reader type_reader(bytes_.subspan(type_at));
      if (!read_kind(type_reader, kind)) return fail(field_context("type", error_));
      fields = start_kind(kind, out.message);
      Reader again(bytes_.subspan(body));
      return read_struct(again, top.count, fields, /*envelope=*/true);
    }
    if (held) return fail(std::move(held_error));
    return check_required(fields);
  }

  std::string error_;
  bool exchange_cut = false;

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool next(Reader& r, Value& v) { return r.next(v) || fail(r.error().message()); }
  bool skip(Reader& r) { return r.skip() || fail(r.error().message()); }

  bool read_kind(Reader& r, std::size_t& kind) {
    Value v;
    if (!next(r, v)) return false;
    if (is_text_like(v)) {
      for (std::size_t k = 0; k < kKindNames.size(); ++k)
        if (v.data == kKindNames[k]) return kind = k, true;
      std::string names;
      for (auto n : kKindNames) names += (names.empty() ? "\"" : ", \"") + std::string(n) + "\"";
      return fail("unknown variant " + quoted(v.data) + ", expected one of " + names);
    }
    if (is_index_encoding(v)) {
      if (v.as_uint() < kKindNames.size()) return kind = static_cast<std::size_t>(v.as_uint()), true;
      return fail("invalid value: integer " + integer_text(v) + ", expected variant index 0 <= i < 7");
    }
    return fail(invalid_type(v, "a message kind name or variant index"));
  }

  template <class T>
  Fields start(L2Message& out) {
    // A fresh envelope already holds an empty depth message; the common kind is not built twice.
    T* existing = std::get_if<T>(&out.kind);
    T& m = existing ? *existing : out.kind.template emplace<T>();
    auto& slots = slot_storage_;
    const auto s = slots_of(m);
    std::copy(s.begin(), s.end(), slots.begin());
    return Fields{fields_of<T>(), slots.data(), 0, 0};
  }
  Fields start_kind(std::size_t kind, L2Message& out) {
    switch (kind) {
      case 0: return start<L2Message::Depth>(out);
      case 1: return start<L2Message::Trade>(out);
      case 2: return start<L2Message::RtVolume>(out);
      case 3: return start<L2Message::ContractInfo>(out);
      case 4: return start<L2Message::Snapshot>(out);
      case 5: return start<L2Message::DepthStatus>(out);
      default: return start<L2Message::Luld>(out);
    }
  }

  // One field's value, refusing a field seen before.
  bool read_field_once(Reader& r, Fields& f, std::size_t index) {
    const auto bit = std::uint32_t{1} << index;
    const auto& spec = f.specs[index];
    if (f.seen & bit) return fail("duplicate field \"" + std::string(spec.name) + "\"");
    f.seen |= bit;
    f.expected = index + 1;
    if (!read_field(r, spec.type, f.slots[index])) return fail(field_context(spec.name, error_));
    return true;
  }

  bool check_required(const Fields& f) {
    for (std::size_t k = 0; k < f.specs.size(); ++k)
      if (f.specs[k].required && !(f.seen & (std::uint32_t{1} << k)))
        return fail("missing field \"" + std::string(f.specs[k].name) + "\"");
    return true;
  }

  // Reads `entries` map entries into one record, stopping at the first error. At the envelope
  // level "seq" and "type" have been taken already and are passed over.
  bool read_struct(Reader& r, std::uint32_t entries, Fields& f, bool envelope) {
    for (std::uint32_t k = 0; k < entries; ++k) {
      Value key;
      if (!next(r, key)) return false;
      if (envelope && is_text_like(key) && (same(key.data, "seq") || same(key.data, "type"))) {
        if (!skip(r)) return false;
        continue;
      }
      std::size_t index = f.expected;
      switch (match_key(key, f.specs, index)) {
        case KeyMatch::Unknown:
          if (!skip(r)) return false;
          continue;
        case KeyMatch::Invalid: return fail(invalid_key(key));
        case KeyMatch::Field: break;
      }
      if (!read_field_once(r, f, index)) return false;
    }
    return check_required(f);
  }

  bool read_field(Reader& r, Field type, Slot s) {
    switch (type) {
      case Field::Text: return read_text(r, *static_cast<std::string*>(s));
      case Field::OptText: return read_opt_text(r, *static_cast<std::optional<std::string>*>(s));
      case Field::Exchange: return read_exchange(r, *static_cast<std::string*>(s));
      case Field::I32: return read_i32(r, *static_cast<std::int32_t*>(s));
      case Field::I64: return read_i64(r, *static_cast<std::int64_t*>(s));
      case Field::F64: return read_f64(r, *static_cast<double*>(s));
      case Field::Entries: return read_entries(r, *static_cast<std::vector<SnapshotEntry>*>(s));
    }
    return false;
  }

  bool text_from(const Value& v, std::string& out) {
    if (!is_text_like(v)) return fail(invalid_type(v, "a text"));
    if (!text::is_valid_utf8(v.data)) return fail("invalid value: " + describe(v) + " is not valid UTF-8, expected a text");
    out.assign(v.data);
    return true;
  }
  // The whole text is checked, as any text is; only its start is kept.
  bool text_from(const Value& v, std::string& out, std::size_t max, bool& cut) {
    if (!is_text_like(v)) return fail(invalid_type(v, "a text"));
    if (!text::is_valid_utf8(v.data)) return fail("invalid value: " + describe(v) + " is not valid UTF-8, expected a text");
    const std::string_view kept = text::utf8_prefix(v.data, max);
    cut = cut || kept.size() < v.data.size();
    out.assign(kept);
    return true;
  }
  bool read_text(Reader& r, std::string& out) {
    Value v;
    return next(r, v) && text_from(v, out);
  }
  bool read_exchange(Reader& r, std::string& out) {
    Value v;
    return next(r, v) && text_from(v, out, kMaxExchangeBytes, exchange_cut);
  }
  bool read_opt_text(Reader& r, std::optional<std::string>& out) {
    Value v;
    if (!next(r, v)) return false;
    if (v.type() == Type::Nil) {
      out.reset();
      return true;
    }
    std::string text;
    if (!text_from(v, text)) return false;
    out = std::move(text);
    return true;
  }

  // Integers of any encoding, checked against the field's range.
  bool read_int(Reader& r, std::int64_t lo, std::uint64_t hi, std::string_view expected, Value& v) {
    if (!next(r, v)) return false;
    if (v.type() != Type::Int) return fail(invalid_type(v, expected));
    const bool in_range = v.negative ? v.as_int() >= lo : v.as_uint() <= hi;
    if (!in_range) return fail("invalid value: integer " + integer_text(v) + ", expected " + std::string(expected));
    return true;
  }
  bool read_i32(Reader& r, std::int32_t& out) {
    Value v;
    if (!read_int(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                  "a 32-bit signed integer", v))
      return false;
    out = static_cast<std::int32_t>(v.as_int());
    return true;
  }
  bool read_i64(Reader& r, std::int64_t& out) {
    Value v;
    if (!read_int(r, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  "a 64-bit signed integer", v))
      return false;
    out = v.as_int();
    return true;
  }
  bool read_u64(Reader& r, std::uint64_t& out) {
    Value v;
    if (!read_int(r, 0, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer", v)) return false;
    out = v.as_uint();
    return true;
  }
  bool read_f64(Reader& r, double& out) {
    Value v;
    if (!next(r, v)) return false;
    if (v.type() == Type::Float)
      out = v.real;
    else if (v.type() == Type::Int)
      out = v.negative ? static_cast<double>(v.as_int()) : static_cast<double>(v.as_uint());
    else
      return fail(invalid_type(v, "a 64-bit float"));
    return true;
  }

  bool read_entries(Reader& r, std::vector<SnapshotEntry>& out) {
    Value v;
    if (!next(r, v)) return false;
    if (v.type() != Type::Array) return fail(invalid_type(v, "an array of struct SnapshotEntry"));
    // The reader has checked the count against the bytes left; the smallest entry takes five bytes,
    // so this reserves no more than the input can fill.
    constexpr std::size_t kSmallestEntry = 5;
    out.reserve(std::min<std::size_t>(v.count, r.remaining() / kSmallestEntry));
    for (std::uint32_t k = 0; k < v.count; ++k) {
      if (!read_entry(r, out.emplace_back())) return fail("entry " + std::to_string(k) + ": " + error_);
    }
    return true;
  }

  bool read_entry(Reader& r, SnapshotEntry& e) {
    Value v;
    if (!next(r, v)) return false;
    auto slots = slots_of(e);
    if (v.type() == Type::Map) {
      Fields f{kEntryFields, slots.data(), 0, 0};
      return read_struct(r, v.count, f, /*envelope=*/false);
    }
    if (v.type() != Type::Array) return fail(invalid_type(v, "struct SnapshotEntry"));
    const std::uint32_t n = v.count;
    for (std::uint32_t k = 0; k < n && k < 5; ++k)
      if (!read_field(r, kEntryFields[k].type, slots[k])) return fail(field_context(kEntryFields[k].name, error_));
    if (n < 4 || n > 5)
      return fail("invalid length " + std::to_string(n) + ", expected struct SnapshotEntry with 5 elements");
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::array<Slot, 7> slot_storage_{};  // the kind's slots; seven is the most fields of any kind
};

}  // namespace

Result<L2Envelope> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
  // Decoded in place and returned as the one named result, so the message is never moved.
  Result<L2Envelope> result{L2Envelope{}};
  Decoder d(bytes);
  if (!d.run(result.value())) {
    result = Result<L2Envelope>(Error(std::move(d.error_)));
  } else {
    result.value().exchange_cut = d.exchange_cut;
  }
  return result;
}

Result<L2Envelope> L2Envelope::decode(std::string_view bytes) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quillon
