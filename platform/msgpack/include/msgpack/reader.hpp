#pragma once
// Strict MessagePack reader over a byte buffer. It never allocates and never trusts a length: a
// str, bin or ext longer than the input, or an array or map header claiming more elements than
// bytes remain, is an error at its header, so a caller may size containers from a count it got.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "msgpack/format.hpp"

namespace msgpack {

// One value as read, with its exact encoding. Array and map values are headers only: their
// elements (for a map: key, value, key, value, ...) are the next values of the reader.
struct Value {
  Format format = Format::Nil;
  // Int: the value's 64 bits; `negative` tells whether to read them as signed. A non-negative
  // value is never negative, whatever its encoding (an int 8 may hold 5).
  bool negative = false;
  std::uint64_t bits = 0;
  double real = 0.0;         // Float (float 32 widened)
  bool boolean = false;      // Bool
  std::string_view data;     // Str, Bin, Ext: the payload, a view into the input
  std::int8_t ext_type = 0;  // Ext
  std::uint32_t count = 0;   // Array: elements; Map: entries

  Type type() const noexcept { return type_of(format); }
  std::uint64_t as_uint() const noexcept { return bits; }
  std::int64_t as_int() const noexcept { return static_cast<std::int64_t>(bits); }
};

enum class Errc : std::uint8_t {
  Truncated,      // the input ends inside a value
  ReservedByte,   // 0xc1, which no value starts with
  CountTooLarge,  // an array or map claims more elements than bytes remain
};

struct ReadError {
  Errc code = Errc::Truncated;
  std::size_t offset = 0;     // where the offending value starts
  std::uint64_t claimed = 0;  // CountTooLarge: the elements claimed (a map's keys and values)
  std::size_t remaining = 0;  // CountTooLarge: bytes left after the header

  std::string message() const;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) noexcept
      : p_(input.data()), begin_(input.data()), end_(input.data() + input.size()) {}
  explicit Reader(std::string_view input) noexcept
      : Reader(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())) {}

  // Reads the next value (or array/map header). False on an error, see error(); the reader does
  // not move then. Only the members that belong to the value's type are set in `out`.
  [[nodiscard]] bool next(Value& out) noexcept {
    // The forms that make up most of a relay record are read here, inline; the rest out of line.
    if (p_ != end_) {
      const std::uint8_t lead = *p_;
      if (lead <= 0x7f) {
        out.format = Format::PositiveFixint;
        out.negative = false;
        out.bits = lead;
        ++p_;
        return true;
      }
      const auto left = static_cast<std::size_t>(end_ - p_);
      if ((lead & 0xe0) == 0xa0) {
        const std::size_t n = lead & 0x1fu;
        if (n < left) {
          out.format = Format::FixStr;
          out.data = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
          p_ += n + 1;
          return true;
        }
      } else if (lead == 0xcb && left >= 9) {
        std::uint64_t bits = 0;
        for (int k = 1; k <= 8; ++k) bits = (bits << 8) | p_[k];
        out.format = Format::Float64;
        out.real = std::bit_cast<double>(bits);
        p_ += 9;
        return true;
      } else if (lead == 0xcd && left >= 3) {
        out.format = Format::Uint16;
        out.negative = false;
        out.bits = static_cast<std::uint64_t>(p_[1]) << 8 | p_[2];
        p_ += 3;
        return true;
      }
    }
    return next_slow(out);
  }

  // Skips one whole value with everything nested in it, iteratively, so depth costs no stack.
  [[nodiscard]] bool skip() noexcept {
    if (p_ != end_) {
      const std::uint8_t lead = *p_;
      const auto left = static_cast<std::size_t>(end_ - p_);
      std::size_t n = 0;  // the value's whole size, when it is a scalar known here
      if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3)
        n = 1;
      else if ((lead & 0xe0) == 0xa0)
        n = 1 + (lead & 0x1fu);
      else if (lead == 0xcb)
        n = 9;
      else if (lead >= 0xcc && lead <= 0xcf)
        n = 1 + (std::size_t{1} << (lead - 0xcc));
      if (n != 0 && n <= left) {
        p_ += n;
        return true;
      }
    }
    return skip_slow();
  }

  const ReadError& error() const noexcept { return error_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const noexcept { return p_ == end_; }
  // Goes back to an offset read before (from offset()), to read or skip a value again.
  void rewind(std::size_t offset) noexcept { p_ = begin_ + offset; }

 private:
  bool next_slow(Value& out) noexcept;
  bool skip_slow() noexcept;
  bool fail(Errc code, const std::uint8_t* at, std::uint64_t claimed = 0, std::size_t remaining = 0) noexcept;

  const std::uint8_t* p_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  ReadError error_;
};

}  // namespace msgpack
