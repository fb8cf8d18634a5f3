/*
 * Encodes values by appending bytes to out_. Each default overload picks a Format, either from
 * smallest_uint_format or smallest_int_format or from a size threshold, and calls the explicit
 * overload. The explicit overload checks that the value or length fits and otherwise throws
 * through cannot_hold before appending anything, so a failed call leaves the buffer unchanged.
 * Multi-byte fields go through be() in big-endian order, and length-prefixed values through
 * length_header() followed by payload().
 */
#include "msgpack/writer.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace msgpack {
namespace {

// The message gives the format's name and then what it cannot hold, e.g. "uint 8 cannot hold 300".
[[noreturn]] void cannot_hold(Format format, const std::string& what) {
  throw std::invalid_argument(std::string(format_name(format)) + " cannot hold " + what);
}

}  // namespace

// The limits are 0x7f, 0xff, 0xffff and 0xffffffff: 200 gives Uint8, and 70000 gives Uint32.
Format smallest_uint_format(std::uint64_t value) noexcept {
  if (value <= 0x7f) return Format::PositiveFixint;
  if (value <= 0xff) return Format::Uint8;
  if (value <= 0xffff) return Format::Uint16;
  if (value <= 0xffffffffu) return Format::Uint32;
  return Format::Uint64;
}

// Non-negative values take the unsigned forms. A negative value takes the first signed range that
// holds it: -32 is NegativeFixint, -33 is Int8 and -129 is Int16.
Format smallest_int_format(std::int64_t value) noexcept {
  if (value >= 0) return smallest_uint_format(static_cast<std::uint64_t>(value));
  if (value >= -32) return Format::NegativeFixint;
  if (value >= std::numeric_limits<std::int8_t>::min()) return Format::Int8;
  if (value >= std::numeric_limits<std::int16_t>::min()) return Format::Int16;
  if (value >= std::numeric_limits<std::int32_t>::min()) return Format::Int32;
  return Format::Int64;
}

void Writer::be(std::uint64_t value, int width) {
  // Writes the most significant byte first and keeps only the low width bytes. be(0x0102, 2)
  // appends 01 02, and a negative value cast to uint64 keeps its two's-complement low bytes.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void Writer::payload(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

Writer& Writer::nil() { return byte(0xc0); }
Writer& Writer::boolean(bool value) { return byte(value ? 0xc3 : 0xc2); }

Writer& Writer::uint(std::uint64_t value) { return uint(value, smallest_uint_format(value)); }

Writer& Writer::uint(std::uint64_t value, Format format) {
  // Values above INT64_MAX are handled here, since integer() takes int64; any format but Uint64
  // throws.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (format != Format::Uint64) cannot_hold(format, std::to_string(value));
    byte(0xcf);
    be(value, 8);
    return *this;
  }
  // The rest go through integer(), so an unsigned value can also take a signed form: uint(5,
  // Format::Int8) gives D0 05.
  return integer(static_cast<std::int64_t>(value), format);
}

Writer& Writer::integer(std::int64_t value) { return integer(value, smallest_int_format(value)); }

// fits throws when the value is outside the format's range. u holds the two's-complement bits,
// which be() cuts to the field width, so integer(-2, Format::Int16) appends D1 FF FE.
Writer& Writer::integer(std::int64_t value, Format format) {
  auto fits = [&](std::int64_t lo, std::int64_t hi) {
    if (value < lo || value > hi) cannot_hold(format, std::to_string(value));
  };
  const auto u = static_cast<std::uint64_t>(value);
  switch (format) {
    case Format::PositiveFixint: fits(0, 0x7f); return byte(static_cast<std::uint8_t>(value));
    // The cast keeps the low byte: -32 becomes 0xE0, and -1 becomes 0xFF.
    case Format::NegativeFixint: fits(-32, -1); return byte(static_cast<std::uint8_t>(value));
    case Format::Uint8:
      fits(0, 0xff);
      byte(0xcc);
      be(u, 1);
      return *this;
    case Format::Uint16:
      fits(0, 0xffff);
      byte(0xcd);
      be(u, 2);
      return *this;
    case Format::Uint32:
      fits(0, 0xffffffffLL);
      byte(0xce);
      be(u, 4);
      return *this;
    case Format::Uint64:
      fits(0, std::numeric_limits<std::int64_t>::max());
      byte(0xcf);
      be(u, 8);
      return *this;
    case Format::Int8:
      fits(INT8_MIN, INT8_MAX);
      byte(0xd0);
      be(u, 1);
      return *this;
    case Format::Int16:
      fits(INT16_MIN, INT16_MAX);
      byte(0xd1);
      be(u, 2);
      return *this;
    case Format::Int32:
      fits(INT32_MIN, INT32_MAX);
      byte(0xd2);
      be(u, 4);
      return *this;
    // Int64 holds any int64_t, so no range check is needed.
    case Format::Int64:
      byte(0xd3);
      be(u, 8);
      return *this;
    // Any non-integer format, such as Float32, throws.
    default: cannot_hold(format, "an integer");
  }
}

Writer& Writer::f32(float value) {
  byte(0xca);
  // Writes the float's bit pattern big-endian after the CA marker.
  be(std::bit_cast<std::uint32_t>(value), 4);
  return *this;
}

Writer& Writer::f64(double value) {
  byte(0xcb);
  be(std::bit_cast<std::uint64_t>(value), 8);
  return *this;
}

// Writes the marker and length field for str, bin, array and map. The type check comes first, so
// str with Format::Bin8 throws even when the length would fit. fixstr, fixarray and fixmap carry
// the length in the marker's low bits: FixArray of 3 is 0x93.
Writer& Writer::length_header(Type type, std::size_t length, Format format) {
  auto fits = [&](std::size_t max) {
    if (length > max) cannot_hold(format, "a length of " + std::to_string(length));
  };
  if (type_of(format) != type) cannot_hold(format, "this kind of value");
  switch (format) {
    case Format::FixStr: fits(31); return byte(static_cast<std::uint8_t>(0xa0 | length));
    case Format::Str8:
      fits(0xff);
      byte(0xd9);
      be(length, 1);
      return *this;
    case Format::Str16:
      fits(0xffff);
      byte(0xda);
      be(length, 2);
      return *this;
    case Format::Str32:
      fits(0xffffffffu);
      byte(0xdb);
      be(length, 4);
      return *this;
    case Format::Bin8:
      fits(0xff);
      byte(0xc4);
      be(length, 1);
      return *this;
    case Format::Bin16:
      fits(0xffff);
      byte(0xc5);
      be(length, 2);
      return *this;
    case Format::Bin32:
      fits(0xffffffffu);
      byte(0xc6);
      be(length, 4);
      return *this;
    case Format::FixArray: fits(15); return byte(static_cast<std::uint8_t>(0x90 | length));
    case Format::Array16:
      fits(0xffff);
      byte(0xdc);
      be(length, 2);
      return *this;
    case Format::Array32:
      byte(0xdd);
      be(length, 4);
      return *this;
    case Format::FixMap: fits(15); return byte(static_cast<std::uint8_t>(0x80 | length));
    case Format::Map16:
      fits(0xffff);
      byte(0xde);
      be(length, 2);
      return *this;
    case Format::Map32:
      byte(0xdf);
      be(length, 4);
      return *this;
    default: cannot_hold(format, "this kind of value");
  }
}

Writer& Writer::str(std::string_view text) {
  const auto n = text.size();
  // A string of 31 bytes or fewer gets fixstr, so the empty string is the single byte A0.
  return str(text, n <= 31 ? Format::FixStr : n <= 0xff ? Format::Str8 : n <= 0xffff ? Format::Str16 : Format::Str32);
}

Writer& Writer::str(std::string_view text, Format format) {
  length_header(Type::Str, text.size(), format);
  payload(text);
  return *this;
}

Writer& Writer::bin(std::string_view bytes) {
  const auto n = bytes.size();
  // bin has no fixed form, so even empty bytes take Bin8 and encode as C4 00.
  return bin(bytes, n <= 0xff ? Format::Bin8 : n <= 0xffff ? Format::Bin16 : Format::Bin32);
}

Writer& Writer::bin(std::string_view bytes, Format format) {
  length_header(Type::Bin, bytes.size(), format);
  payload(bytes);
  return *this;
}

Writer& Writer::bin(std::span<const std::uint8_t> bytes) {
  return bin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Writer& Writer::array(std::uint32_t count) {
  return array(count, count <= 15 ? Format::FixArray : count <= 0xffff ? Format::Array16 : Format::Array32);
}
// count is 32-bit, so the 32-bit container forms hold any count passed here.
Writer& Writer::array(std::uint32_t count, Format format) { return length_header(Type::Array, count, format); }

Writer& Writer::map(std::uint32_t count) {
  return map(count, count <= 15 ? Format::FixMap : count <= 0xffff ? Format::Map16 : Format::Map32);
}
Writer& Writer::map(std::uint32_t count, Format format) { return length_header(Type::Map, count, format); }

// Sizes 1, 2, 4, 8 and 16 take the matching fixext form. Any other size, 0 and 3 included, takes
// the smallest ext 8/16/32.
Writer& Writer::ext(std::int8_t type, std::string_view data) {
  switch (data.size()) {
    case 1: return ext(type, data, Format::FixExt1);
    case 2: return ext(type, data, Format::FixExt2);
    case 4: return ext(type, data, Format::FixExt4);
    case 8: return ext(type, data, Format::FixExt8);
    case 16: return ext(type, data, Format::FixExt16);
    default: break;
  }
  const auto n = data.size();
  return ext(type, data, n <= 0xff ? Format::Ext8 : n <= 0xffff ? Format::Ext16 : Format::Ext32);
}

// Writes the marker, plus the length for ext 8/16/32, then the type byte and the payload in the
// order the reader's ext parsing expects. The fixext forms need the exact size.
Writer& Writer::ext(std::int8_t type, std::string_view data, Format format) {
  const auto n = data.size();
  auto fixed = [&](std::size_t want, std::uint8_t lead) {
    if (n != want) cannot_hold(format, "a length of " + std::to_string(n));
    byte(lead);
  };
  switch (format) {
    case Format::FixExt1: fixed(1, 0xd4); break;
    case Format::FixExt2: fixed(2, 0xd5); break;
    case Format::FixExt4: fixed(4, 0xd6); break;
    case Format::FixExt8: fixed(8, 0xd7); break;
    case Format::FixExt16: fixed(16, 0xd8); break;
    case Format::Ext8:
      if (n > 0xff) cannot_hold(format, "a length of " + std::to_string(n));
      byte(0xc7);
      be(n, 1);
      break;
    case Format::Ext16:
      if (n > 0xffff) cannot_hold(format, "a length of " + std::to_string(n));
      byte(0xc8);
      be(n, 2);
      break;
    case Format::Ext32:
      if (n > 0xffffffffu) cannot_hold(format, "a length of " + std::to_string(n));
      byte(0xc9);
      be(n, 4);
      break;
    default: cannot_hold(format, "an extension");
  }
  // The signed type is stored in two's complement: -1 becomes FF.
  byte(static_cast<std::uint8_t>(type));
  payload(data);
  return *this;
}

Writer& Writer::raw(std::string_view bytes) {
  // The bytes are appended as given, with no check of any kind.
  payload(bytes);
  return *this;
}

Writer& Writer::raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

Writer& Writer::byte(std::uint8_t b) {
  out_.push_back(b);
  return *this;
}

}  // namespace msgpack
