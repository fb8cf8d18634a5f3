/*
 * Holds the out-of-line parts of the reader: the slow path of next() for every lead byte, the
 * iterative skip, and error texts. next_slow writes p_ only once a value is complete and checked.
 * Every failure goes through fail(), which records the error and returns false, so a failed read
 * leaves the reader where it was. skip_slow drives next() with a count of values still owed and
 * rewinds to its start on any failure.
 */
#include "msgpack/reader.hpp"

#include <bit>
#include <cstring>

namespace msgpack {
namespace {

// Reads width bytes as a big-endian unsigned number; bytes 01 02 give 0x0102. The caller checks
// beforehand that width bytes exist.
std::uint64_t load_be(const std::uint8_t* p, int width) noexcept {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

// Sign-extends a `width`-byte two's-complement value.
std::uint64_t sign_extend(std::uint64_t v, int width) noexcept {
  // Moves the value's sign bit to bit 63, then shifts back arithmetically. 0xe0 with width 1
  // becomes 0xe000000000000000 and comes back as -32; width 8 shifts by zero.
  const int shift = 64 - width * 8;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v << shift) >> shift);
}

}  // namespace

// Adds the offset to each text. CountTooLarge also reports the claim, e.g. "claims 3 elements but
// only 2 bytes remain".
std::string ReadError::message() const {
  switch (code) {
    case Errc::Truncated: return "unexpected end of input in the value at byte " + std::to_string(offset);
    case Errc::ReservedByte: return "invalid marker byte 0xc1 at byte " + std::to_string(offset);
    case Errc::CountTooLarge:
      return "invalid length: the header at byte " + std::to_string(offset) + " claims " + std::to_string(claimed) +
             " elements but only " + std::to_string(remaining) + " bytes remain";
  }
  return "invalid input";
}

bool Reader::fail(Errc code, const std::uint8_t* at, std::uint64_t claimed, std::size_t remaining) noexcept {
  // The offset is measured from the start of the input, and p_ is left unchanged.
  error_ = ReadError{code, static_cast<std::size_t>(at - begin_), claimed, remaining};
  return false;
}

bool Reader::next_slow(Value& v) noexcept {
  const std::uint8_t* const start = p_;
  if (start == end_) return fail(Errc::Truncated, start);
  const std::uint8_t lead = *start;
  // avail counts the bytes after the lead byte. p_ stays at start until a value has been checked.
  const std::size_t avail = static_cast<std::size_t>(end_ - start) - 1;
  const std::uint8_t* body = start + 1;

  // Fixed-width values: `width` bytes after the lead byte.
  auto fixed = [&](Format f, int width) -> bool {
    if (avail < static_cast<std::size_t>(width)) return fail(Errc::Truncated, start);
    v.format = f;
    v.negative = false;
    v.bits = load_be(body, width);
    p_ = body + width;
    return true;
  };
  // Payloads with a `width`-byte length before them.
  auto sized = [&](Format f, int width) -> bool {
    if (avail < static_cast<std::size_t>(width)) return fail(Errc::Truncated, start);
    const std::uint64_t n = load_be(body, width);
    // Compares n with what follows the length field instead of adding to n or to a pointer. For
    // example, D9 05 followed by three bytes fails as Truncated at the D9.
    if (n > avail - static_cast<std::size_t>(width)) return fail(Errc::Truncated, start);
    v.format = f;
    v.data = std::string_view(reinterpret_cast<const char*>(body + width), static_cast<std::size_t>(n));
    p_ = body + width + n;
    return true;
  };
  // Handles both ext families. fixext has no length field and a fixed payload size; ext 8/16/32
  // read len_width bytes of length. Either way one type byte comes before the payload, so head is
  // len_width + 1. D6, a type byte and four payload bytes give FixExt4 with four bytes of data.
  auto ext = [&](Format f, int len_width, std::size_t fixed_len) -> bool {
    std::uint64_t n = fixed_len;
    // The type byte must be present even when the payload is empty.
    if (avail < static_cast<std::size_t>(len_width) + 1) return fail(Errc::Truncated, start);
    if (len_width > 0) n = load_be(body, len_width);
    const std::size_t head = static_cast<std::size_t>(len_width) + 1;
    if (n > avail - head) return fail(Errc::Truncated, start);
    v.format = f;
    v.ext_type = static_cast<std::int8_t>(body[len_width]);
    v.data = std::string_view(reinterpret_cast<const char*>(body + head), static_cast<std::size_t>(n));
    p_ = body + head + n;
    return true;
  };
  // Every element takes at least one byte, so a count above what remains cannot be honest.
  auto container = [&](Format f, std::uint64_t count, int width, std::uint64_t per_entry) -> bool {
    const std::size_t left = avail - static_cast<std::size_t>(width);
    // per_entry is 2 for maps, one key and one value per entry. 0x93 with two bytes after it fails
    // with claimed 3 and remaining 2. count is at most 2^32 - 1, so doubling it cannot overflow 64
    // bits.
    if (count * per_entry > left) return fail(Errc::CountTooLarge, start, count * per_entry, left);
    v.format = f;
    v.count = static_cast<std::uint32_t>(count);
    p_ = body + width;
    return true;
  };

  if (lead <= 0x7f) {
    v.format = Format::PositiveFixint;
    v.negative = false;
    v.bits = lead;
    p_ = body;
    return true;
  }
  if (lead >= 0xe0) {
    v.format = Format::NegativeFixint;
    v.negative = true;
    // Lead bytes 0xe0 to 0xff stand for -32 to -1.
    v.bits = sign_extend(lead, 1);
    p_ = body;
    return true;
  }
  if ((lead & 0xf0) == 0x80) return container(Format::FixMap, lead & 0x0f, 0, 2);
  if ((lead & 0xf0) == 0x90) return container(Format::FixArray, lead & 0x0f, 0, 1);
  if ((lead & 0xe0) == 0xa0) {
    const std::size_t n = lead & 0x1f;
    if (n > avail) return fail(Errc::Truncated, start);
    v.format = Format::FixStr;
    v.data = std::string_view(reinterpret_cast<const char*>(body), n);
    p_ = body + n;
    return true;
  }

  // Returns 0 when the field is short, but each caller below checks avail before calling it.
  auto header_count = [&](int width) -> std::uint64_t {
    return avail < static_cast<std::size_t>(width) ? 0 : load_be(body, width);
  };
  auto signed_int = [&](Format f, int width) -> bool {
    if (!fixed(f, width)) return false;
    v.bits = sign_extend(v.bits, width);
    // negative comes from the sign-extended value. D1 FF FE gives -2 with negative set, while D0
    // 05 gives 5 with negative clear.
    v.negative = static_cast<std::int64_t>(v.bits) < 0;
    return true;
  };

  switch (lead) {
    case 0xc0:
      v.format = Format::Nil;
      p_ = body;
      return true;
    case 0xc1: return fail(Errc::ReservedByte, start);
    case 0xc2:
      v.format = Format::False;
      v.boolean = false;
      p_ = body;
      return true;
    case 0xc3:
      v.format = Format::True;
      v.boolean = true;
      p_ = body;
      return true;
    case 0xc4: return sized(Format::Bin8, 1);
    case 0xc5: return sized(Format::Bin16, 2);
    case 0xc6: return sized(Format::Bin32, 4);
    case 0xc7: return ext(Format::Ext8, 1, 0);
    case 0xc8: return ext(Format::Ext16, 2, 0);
    case 0xc9: return ext(Format::Ext32, 4, 0);
    case 0xca:
      if (!fixed(Format::Float32, 4)) return false;
      // The low 32 bits hold the float's bit pattern, and real gets it widened to double. bits
      // keeps the raw pattern.
      v.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v.bits)));
      return true;
    case 0xcb:
      if (!fixed(Format::Float64, 8)) return false;
      v.real = std::bit_cast<double>(v.bits);
      return true;
    case 0xcc: return fixed(Format::Uint8, 1);
    case 0xcd: return fixed(Format::Uint16, 2);
    case 0xce: return fixed(Format::Uint32, 4);
    case 0xcf: return fixed(Format::Uint64, 8);
    case 0xd0: return signed_int(Format::Int8, 1);
    case 0xd1: return signed_int(Format::Int16, 2);
    case 0xd2: return signed_int(Format::Int32, 4);
    case 0xd3: return signed_int(Format::Int64, 8);
    case 0xd4: return ext(Format::FixExt1, 0, 1);
    case 0xd5: return ext(Format::FixExt2, 0, 2);
    case 0xd6: return ext(Format::FixExt4, 0, 4);
    case 0xd7: return ext(Format::FixExt8, 0, 8);
    case 0xd8: return ext(Format::FixExt16, 0, 16);
    case 0xd9: return sized(Format::Str8, 1);
    case 0xda: return sized(Format::Str16, 2);
    case 0xdb: return sized(Format::Str32, 4);
    case 0xdc:
      // Array and map 16/32 headers need their whole count field before container can check the
      // count.
      if (avail < 2) return fail(Errc::Truncated, start);
      return container(Format::Array16, header_count(2), 2, 1);
    case 0xdd:
      if (avail < 4) return fail(Errc::Truncated, start);
      return container(Format::Array32, header_count(4), 4, 1);
    case 0xde:
      if (avail < 2) return fail(Errc::Truncated, start);
      return container(Format::Map16, header_count(2), 2, 2);
    case 0xdf:
      if (avail < 4) return fail(Errc::Truncated, start);
      return container(Format::Map32, header_count(4), 4, 2);
    default: break;
  }
  return fail(Errc::ReservedByte, start);  // unreachable: every lead byte is covered above
}

// Skips one value by reading headers and scalars through next() while `pending` counts the values
// still to consume. An array adds its count, and a map adds twice its count. For 92 01 92 02 03,
// pending goes 1, 2, 1, 2, 1, 0.
bool Reader::skip_slow() noexcept {
  const std::uint8_t* const start = p_;
  std::uint64_t pending = 1;
  Value v;
  while (pending > 0) {
    if (!next(v)) {
      // Puts the reader back at the start of the skip; the error that next() recorded is kept.
      p_ = start;
      return false;
    }
    --pending;
    if (v.format == Format::FixArray || v.format == Format::Array16 || v.format == Format::Array32)
      pending += v.count;
    else if (v.type() == Type::Map)
      pending += 2 * static_cast<std::uint64_t>(v.count);
    // Elements still owed by enclosing containers need a byte each as well.
    if (pending > remaining()) {
      // The error points just past the value whose header raised the total. p_ goes back to the
      // start before fail records it.
      const std::uint8_t* at = p_;
      p_ = start;
      return fail(Errc::CountTooLarge, at, pending, static_cast<std::size_t>(end_ - at));
    }
  }
  return true;
}

}  // namespace msgpack
