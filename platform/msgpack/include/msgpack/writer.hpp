#pragma once
// Append-style MessagePack encoder, for the fake relay, the demo simulator and tests. Each call
// appends one value (or one array/map header whose elements follow). Without a Format the smallest
// form is written; with one, exactly that form, so a test can produce every encoding a decoder must
// accept or reject. A Format that cannot hold the value throws std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "msgpack/format.hpp"

namespace msgpack {

class Writer {
 public:
  Writer& nil();
  Writer& boolean(bool value);

  // Unsigned values: positive fixint, uint 8..64 (smallest form by default).
  Writer& uint(std::uint64_t value);
  Writer& uint(std::uint64_t value, Format format);
  // Signed values: a value of 0 or more takes the unsigned forms, a negative one negative fixint or
  // int 8..64. The explicit form may be any integer format that holds the value.
  Writer& integer(std::int64_t value);
  Writer& integer(std::int64_t value, Format format);

  Writer& f32(float value);
  Writer& f64(double value);

  Writer& str(std::string_view text);
  Writer& str(std::string_view text, Format format);
  Writer& bin(std::string_view bytes);
  Writer& bin(std::string_view bytes, Format format);
  Writer& bin(std::span<const std::uint8_t> bytes);

  Writer& array(std::uint32_t count);
  Writer& array(std::uint32_t count, Format format);
  Writer& map(std::uint32_t count);
  Writer& map(std::uint32_t count, Format format);

  Writer& ext(std::int8_t type, std::string_view data);
  Writer& ext(std::int8_t type, std::string_view data, Format format);

  // Arbitrary bytes: trailing garbage, hand-made headers, reserved bytes.
  Writer& raw(std::string_view bytes);
  Writer& raw(std::span<const std::uint8_t> bytes);
  Writer& byte(std::uint8_t b);

  const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }
  std::size_t size() const noexcept { return out_.size(); }
  void clear() noexcept { out_.clear(); }

 private:
  void be(std::uint64_t value, int width);
  void payload(std::string_view bytes);
  Writer& length_header(Type type, std::size_t length, Format format);

  std::vector<std::uint8_t> out_;
};

// The smallest form of each kind, for callers that pick one themselves.
Format smallest_uint_format(std::uint64_t value) noexcept;
Format smallest_int_format(std::int64_t value) noexcept;

}  // namespace msgpack
