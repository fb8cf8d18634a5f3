/*
 * Checks that the Writer picks the smallest MessagePack form for integers, strings, binaries,
 * arrays, maps and exts at each size boundary, by reading the format back with the Reader. It also
 * checks that forcing a form too small or of the wrong kind throws std::invalid_argument.
 */
#include "msgpack/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "msgpack/reader.hpp"

namespace {

using msgpack::Format;
using msgpack::Reader;
using msgpack::Value;
using msgpack::Writer;

// Reads the first value back and returns its format. It uses EXPECT, so a decoding failure is
// recorded and the test goes on.
Format format_of(const Writer& w) {
  Reader r(w.bytes());
  Value v;
  EXPECT_TRUE(r.next(v)) << r.error().message();
  return v.format;
}

// Non-negative values take unsigned forms and negative ones take signed forms. Each boundary value
// is paired with the one just past it; for example, -32 still fits negative fixint, but -33 needs
// int 8.
TEST(MsgpackWriter, PicksTheSmallestIntegerForm) {
  struct Case {
    std::int64_t value;
    Format want;
  };
  const Case cases[] = {
      {0, Format::PositiveFixint},
      {127, Format::PositiveFixint},
      {128, Format::Uint8},
      {255, Format::Uint8},
      {256, Format::Uint16},
      {65535, Format::Uint16},
      {65536, Format::Uint32},
      {4294967295LL, Format::Uint32},
      {4294967296LL, Format::Uint64},
      {-1, Format::NegativeFixint},
      {-32, Format::NegativeFixint},
      {-33, Format::Int8},
      {-128, Format::Int8},
      {-129, Format::Int16},
      {-32768, Format::Int16},
      {-32769, Format::Int32},
      {std::numeric_limits<std::int32_t>::min(), Format::Int32},
      {std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1, Format::Int64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Writer w;
    w.integer(c.value);
    EXPECT_EQ(format_of(w), c.want);
    Reader r(w.bytes());
    Value v;
    ASSERT_TRUE(r.next(v));
    // The chosen form must still decode to the original value.
    EXPECT_EQ(v.as_int(), c.value);
  }
}

TEST(MsgpackWriter, PicksTheSmallestLengthForm) {
  struct Case {
    const char* what;
    std::size_t n;
    Format want;
  };
  // bin has no fixed form, so even an empty binary takes bin 8. An ext of 3 bytes takes ext 8,
  // because the fixext forms only fit 1, 2, 4, 8 and 16 bytes.
  const Case cases[] = {
      {"str", 31, Format::FixStr},       {"str", 32, Format::Str8},       {"str", 255, Format::Str8},
      {"str", 256, Format::Str16},       {"str", 65536, Format::Str32},   {"bin", 0, Format::Bin8},
      {"bin", 256, Format::Bin16},       {"array", 15, Format::FixArray}, {"array", 16, Format::Array16},
      {"array", 65536, Format::Array32}, {"map", 15, Format::FixMap},     {"map", 16, Format::Map16},
      {"ext", 3, Format::Ext8},          {"ext", 16, Format::FixExt16},   {"ext", 256, Format::Ext16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.n));
    Writer w;
    const std::string text(c.n, 'x');
    const std::string what = c.what;
    if (what == "str")
      w.str(text);
    else if (what == "bin")
      w.bin(text);
    else if (what == "ext")
      w.ext(1, text);
    else {
      if (what == "array")
        w.array(static_cast<std::uint32_t>(c.n));
      else
        w.map(static_cast<std::uint32_t>(c.n));
      // Writes the elements the header promised, two per map entry, so that skip can pass the
      // whole value and reach the end.
      for (std::size_t k = 0; k < (what == "map" ? 2 * c.n : c.n); ++k) w.nil();
    }
    EXPECT_EQ(format_of(w), c.want);
    Reader r(w.bytes());
    EXPECT_TRUE(r.skip());
    EXPECT_TRUE(r.at_end());
  }
}

TEST(MsgpackWriter, RefusesAFormThatCannotHoldTheValue) {
  const std::string long_text(32, 'x');
  // Each call forces a form that cannot take its value. Examples are a number past the form's
  // range or of the wrong sign, 32 bytes in a fixstr, 16 elements in a fixarray, or two bytes in
  // fixext 1. Others name a form of another kind, such as float 64 for an integer, bin 8 for a
  // string or array 16 for a map.
  const std::function<void(Writer&)> misuse[] = {
      [](Writer& w) { w.uint(256, Format::Uint8); },
      [](Writer& w) { w.uint(std::numeric_limits<std::uint64_t>::max(), Format::Int64); },
      [](Writer& w) { w.integer(-1, Format::Uint64); },
      [](Writer& w) { w.integer(128, Format::Int8); },
      [](Writer& w) { w.integer(5, Format::NegativeFixint); },
      [](Writer& w) { w.integer(5, Format::Float64); },
      [&](Writer& w) { w.str(long_text, Format::FixStr); },
      [](Writer& w) { w.str("a", Format::Bin8); },
      [](Writer& w) { w.array(16, Format::FixArray); },
      [](Writer& w) { w.map(1, Format::Array16); },
      [](Writer& w) { w.ext(1, "ab", Format::FixExt1); },
  };
  for (std::size_t k = 0; k < std::size(misuse); ++k) {
    SCOPED_TRACE(k);
    // Each misuse gets a fresh writer, so a partial write from one case cannot affect the next.
    Writer w;
    EXPECT_THROW(misuse[k](w), std::invalid_argument);
  }
}

}  // namespace
