/*
 * Runs every MessagePack encoding through both the writer and the reader. A table pairs each
 * Format with a Writer call, its wire bytes written in hex, and a check of the decoded Value. One
 * test requires that Writer output to match the bytes, that next report the exact format, and that
 * skip consume the whole value. Another cuts each encoding short and requires a failure that
 * leaves the offset at 0. The other tests cover the reserved byte, counts larger than the bytes
 * left, lengths past the input, deep nesting in skip, and the wording of error messages.
 */
#include "msgpack/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "msgpack/writer.hpp"

namespace {

using msgpack::Errc;
using msgpack::Format;
using msgpack::Reader;
using msgpack::Type;
using msgpack::Value;
using msgpack::Writer;

// Turns space-separated pairs of hex digits into bytes, so "cd 01 2c" becomes 0xcd, 0x01, 0x2c.
// Each token must be exactly two digits, because the parser always advances by two.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < text.size();) {
    if (text[k] == ' ') {
      ++k;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(k, 2)), nullptr, 16)));
    k += 2;
  }
  return out;
}

// One encoding: how the writer is told to produce it, its bytes on the wire, and what the reader
// must report for it.
struct Encoding {
  const char* name;
  // Produces this one encoding, usually by forcing the format explicitly.
  std::function<void(Writer&)> write;
  const char* wire;
  // Checks the fields the reader fills for this type; containers only check their element count.
  std::function<void(const Value&)> check;
};

void is_uint(const Value& v, std::uint64_t want) {
  EXPECT_EQ(v.type(), Type::Int);
  // Values written through uint must come back with negative unset, even at the uint64 maximum.
  EXPECT_FALSE(v.negative);
  EXPECT_EQ(v.as_uint(), want);
}
void is_int(const Value& v, std::int64_t want) {
  EXPECT_EQ(v.type(), Type::Int);
  EXPECT_EQ(v.negative, want < 0);
  EXPECT_EQ(v.as_int(), want);
}

// Built once on first use and shared by both table tests. The same Format can appear more than
// once, for example negative fixint, for both its ends.
const std::vector<std::pair<Format, Encoding>>& encodings() {
  static const std::vector<std::pair<Format, Encoding>> all = {
      {Format::PositiveFixint,
       {"fixint 7", [](Writer& w) { w.uint(7, Format::PositiveFixint); }, "07", [](auto& v) { is_uint(v, 7); }}},
      {Format::NegativeFixint,
       {"fixint -1", [](Writer& w) { w.integer(-1, Format::NegativeFixint); }, "ff", [](auto& v) { is_int(v, -1); }}},
      {Format::NegativeFixint,
       {"fixint -32", [](Writer& w) { w.integer(-32); }, "e0", [](auto& v) { is_int(v, -32); }}},
      {Format::Uint8,
       {"uint 8", [](Writer& w) { w.uint(200, Format::Uint8); }, "cc c8", [](auto& v) { is_uint(v, 200); }}},
      {Format::Uint16,
       {"uint 16", [](Writer& w) { w.uint(300, Format::Uint16); }, "cd 01 2c", [](auto& v) { is_uint(v, 300); }}},
      {Format::Uint32,
       {"uint 32", [](Writer& w) { w.uint(5, Format::Uint32); }, "ce 00 00 00 05", [](auto& v) { is_uint(v, 5); }}},
      {Format::Uint64,
       {"uint 64 max", [](Writer& w) { w.uint(std::numeric_limits<std::uint64_t>::max()); },
        "cf ff ff ff ff ff ff ff ff", [](auto& v) { is_uint(v, std::numeric_limits<std::uint64_t>::max()); }}},
      {Format::Int8,
       {"int 8 positive", [](Writer& w) { w.integer(5, Format::Int8); }, "d0 05", [](auto& v) { is_int(v, 5); }}},
      {Format::Int8,
       {"int 8", [](Writer& w) { w.integer(-5, Format::Int8); }, "d0 fb", [](auto& v) { is_int(v, -5); }}},
      {Format::Int16,
       {"int 16", [](Writer& w) { w.integer(-300, Format::Int16); }, "d1 fe d4", [](auto& v) { is_int(v, -300); }}},
      {Format::Int32,
       {"int 32", [](Writer& w) { w.integer(-70000, Format::Int32); }, "d2 ff fe ee 90",
        [](auto& v) { is_int(v, -70000); }}},
      {Format::Int64,
       {"int 64 min", [](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::min()); },
        "d3 80 00 00 00 00 00 00 00", [](auto& v) { is_int(v, std::numeric_limits<std::int64_t>::min()); }}},
      {Format::Float32,
       {"float 32", [](Writer& w) { w.f32(1.5f); }, "ca 3f c0 00 00", [](auto& v) { EXPECT_EQ(v.real, 1.5); }}},
      {Format::Float64,
       {"float 64", [](Writer& w) { w.f64(3.25); }, "cb 40 0a 00 00 00 00 00 00",
        [](auto& v) { EXPECT_EQ(v.real, 3.25); }}},
      {Format::Nil, {"nil", [](Writer& w) { w.nil(); }, "c0", [](auto& v) { EXPECT_EQ(v.type(), Type::Nil); }}},
      {Format::False, {"false", [](Writer& w) { w.boolean(false); }, "c2", [](auto& v) { EXPECT_FALSE(v.boolean); }}},
      {Format::True, {"true", [](Writer& w) { w.boolean(true); }, "c3", [](auto& v) { EXPECT_TRUE(v.boolean); }}},
      {Format::FixStr,
       {"fixstr", [](Writer& w) { w.str("bid"); }, "a3 62 69 64", [](auto& v) { EXPECT_EQ(v.data, "bid"); }}},
      {Format::FixStr, {"fixstr empty", [](Writer& w) { w.str(""); }, "a0", [](auto& v) { EXPECT_EQ(v.data, ""); }}},
      {Format::Str8,
       {"str 8", [](Writer& w) { w.str("bid", Format::Str8); }, "d9 03 62 69 64",
        [](auto& v) { EXPECT_EQ(v.data, "bid"); }}},
      {Format::Str16,
       {"str 16", [](Writer& w) { w.str("ab", Format::Str16); }, "da 00 02 61 62",
        [](auto& v) { EXPECT_EQ(v.data, "ab"); }}},
      {Format::Str32,
       {"str 32", [](Writer& w) { w.str("a", Format::Str32); }, "db 00 00 00 01 61",
        [](auto& v) { EXPECT_EQ(v.data, "a"); }}},
      {Format::Bin8,
       {"bin 8", [](Writer& w) { w.bin("seq"); }, "c4 03 73 65 71", [](auto& v) { EXPECT_EQ(v.data, "seq"); }}},
      {Format::Bin16,
       {"bin 16", [](Writer& w) { w.bin("x", Format::Bin16); }, "c5 00 01 78",
        [](auto& v) { EXPECT_EQ(v.data, "x"); }}},
      {Format::Bin32,
       {"bin 32", [](Writer& w) { w.bin("", Format::Bin32); }, "c6 00 00 00 00",
        [](auto& v) { EXPECT_EQ(v.data, ""); }}},
      {Format::FixArray,
       {"fixarray", [](Writer& w) { w.array(2).nil().nil(); }, "92 c0 c0", [](auto& v) { EXPECT_EQ(v.count, 2u); }}},
      {Format::Array16,
       {"array 16", [](Writer& w) { w.array(1, Format::Array16).nil(); }, "dc 00 01 c0",
        [](auto& v) { EXPECT_EQ(v.count, 1u); }}},
      {Format::Array32,
       {"array 32", [](Writer& w) { w.array(0, Format::Array32); }, "dd 00 00 00 00",
        [](auto& v) { EXPECT_EQ(v.count, 0u); }}},
      {Format::FixMap,
       {"fixmap", [](Writer& w) { w.map(1).uint(1).uint(2); }, "81 01 02", [](auto& v) { EXPECT_EQ(v.count, 1u); }}},
      {Format::Map16,
       {"map 16", [](Writer& w) { w.map(1, Format::Map16).uint(1).uint(2); }, "de 00 01 01 02",
        [](auto& v) { EXPECT_EQ(v.count, 1u); }}},
      {Format::Map32,
       {"map 32", [](Writer& w) { w.map(1, Format::Map32).uint(1).uint(2); }, "df 00 00 00 01 01 02",
        [](auto& v) { EXPECT_EQ(v.count, 1u); }}},
      {Format::FixExt1,
       {"fixext 1", [](Writer& w) { w.ext(5, "a"); }, "d4 05 61",
        [](auto& v) {
          EXPECT_EQ(v.ext_type, 5);
          EXPECT_EQ(v.data, "a");
        }}},
      {Format::FixExt2,
       {"fixext 2", [](Writer& w) { w.ext(-1, "ab"); }, "d5 ff 61 62",
        [](auto& v) {
          EXPECT_EQ(v.ext_type, -1);
          EXPECT_EQ(v.data, "ab");
        }}},
      {Format::FixExt4,
       {"fixext 4", [](Writer& w) { w.ext(1, "abcd"); }, "d6 01 61 62 63 64",
        [](auto& v) { EXPECT_EQ(v.data, "abcd"); }}},
      {Format::FixExt8,
       {"fixext 8", [](Writer& w) { w.ext(1, "abcdefgh"); }, "d7 01 61 62 63 64 65 66 67 68",
        [](auto& v) { EXPECT_EQ(v.data.size(), 8u); }}},
      {Format::FixExt16,
       {"fixext 16", [](Writer& w) { w.ext(1, "abcdefghijklmnop"); },
        "d8 01 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70", [](auto& v) { EXPECT_EQ(v.data.size(), 16u); }}},
      {Format::Ext8,
       {"ext 8", [](Writer& w) { w.ext(2, "abc"); }, "c7 03 02 61 62 63",
        [](auto& v) {
          EXPECT_EQ(v.ext_type, 2);
          EXPECT_EQ(v.data, "abc");
        }}},
      {Format::Ext16,
       {"ext 16", [](Writer& w) { w.ext(2, "a", Format::Ext16); }, "c8 00 01 02 61",
        [](auto& v) { EXPECT_EQ(v.data, "a"); }}},
      {Format::Ext32,
       {"ext 32", [](Writer& w) { w.ext(2, "", Format::Ext32); }, "c9 00 00 00 00 02",
        [](auto& v) { EXPECT_EQ(v.data, ""); }}},
  };
  return all;
}

// For each encoding, the writer output must equal the expected bytes. The reader must then report
// the format it was written in and pass the check. A separate reader must skip the entire
// encoding.
TEST(MsgpackEncodings, WriterProducesTheWireBytesAndReaderReportsTheExactFormat) {
  for (const auto& [format, e] : encodings()) {
    SCOPED_TRACE(e.name);
    Writer w;
    e.write(w);
    const auto wire = hex(e.wire);
    // Stops this test at the first encoding whose bytes differ, since the reader checks would be
    // meaningless on other bytes.
    ASSERT_EQ(w.bytes(), wire);

    Reader r(wire);
    Value v;
    ASSERT_TRUE(r.next(v)) << r.error().message();
    EXPECT_EQ(v.format, format);
    e.check(v);
    // Containers are headers only: their elements are still to come.
    if (v.type() != Type::Array && v.type() != Type::Map) {
      // A scalar is complete after one next, so nothing may remain.
      EXPECT_TRUE(r.at_end());
    }
    Reader whole(wire);
    // skip also walks the elements of a container, so every encoding ends exactly at the end of
    // the input.
    ASSERT_TRUE(whole.skip());
    EXPECT_TRUE(whole.at_end());
  }
}

// Tries every proper prefix of each encoding, from empty up to one byte short.
TEST(MsgpackEncodings, EveryTruncationIsAnErrorAndLeavesTheReaderInPlace) {
  for (const auto& [format, e] : encodings()) {
    SCOPED_TRACE(e.name);
    const auto wire = hex(e.wire);
    // The cut is strictly less than the size, so the complete encoding is never tried here.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      Reader r(std::span(wire.data(), cut));
      if (Value v; r.next(v)) {
        // Only a container header may be complete on its own; then skipping the whole must fail.
        ASSERT_TRUE(v.type() == Type::Array || v.type() == Type::Map);
        Reader again(std::span(wire.data(), cut));
        EXPECT_FALSE(again.skip());
        EXPECT_EQ(again.offset(), 0u);
      } else {
        // A failed next must not consume the bytes of the partial value.
        EXPECT_EQ(r.offset(), 0u);
        // Running out of input must never be reported as the reserved byte.
        EXPECT_NE(r.error().code, Errc::ReservedByte);
      }
    }
  }
}

TEST(MsgpackReader, RejectsTheReservedByte) {
  const auto wire = hex("c1");
  Reader r(wire);
  Value v;
  EXPECT_FALSE(r.next(v));
  EXPECT_EQ(r.error().code, Errc::ReservedByte);
  // skip refuses the same byte that next does.
  EXPECT_FALSE(r.skip());
}

// A container header is refused when its count exceeds the bytes left, because each element needs
// at least one byte. A map counts twice its entries, so the 0x80000000 entries of the map 32 case
// are reported as 0x100000000 claimed elements, and fixmap 8f is reported as 30.
TEST(MsgpackReader, CountsClaimingMoreElementsThanBytesRemainAreRejectedAtTheHeader) {
  struct Case {
    const char* wire;
    bool ok;
    std::uint64_t claimed;
  };
  // The ok cases leave exactly one byte per owed element.
  const Case cases[] = {
      {"dd ff ff ff ff c0 c0 c0", false, 0xffffffffu},  // array 32 of 4 billion, 3 bytes left
      {"df 80 00 00 00 c0", false, 0x100000000u},       // map 32: keys and values both count
      {"de 00 02 01 02 03", false, 4},                  // map 16 of 2 entries, 3 bytes left
      {"de 00 02 01 02 03 04", true, 0},                // exactly enough
      {"93 c0 c0 c0", true, 0},
      {"9f c0", false, 15},
      {"8f c0", false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto wire = hex(c.wire);
    Reader r(wire);
    Value v;
    ASSERT_EQ(r.next(v), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, Errc::CountTooLarge);
      EXPECT_EQ(r.error().claimed, c.claimed);
    }
  }
}

// Declared lengths of str, bin and ext payloads that run past the input are truncation, not a
// count error. The fixext 16 case needs 16 data bytes but has one.
TEST(MsgpackReader, LengthsBeyondTheInputAreTruncation) {
  for (const char* text : {"db ff ff ff ff 61 62", "c6 00 01 00 00 00", "c9 7f ff ff ff 01", "d8 01 00"}) {
    SCOPED_TRACE(text);
    const auto wire = hex(text);
    Reader r(wire);
    Value v;
    EXPECT_FALSE(r.next(v));
    EXPECT_EQ(r.error().code, Errc::Truncated);
  }
}

TEST(MsgpackReader, SkipPassesOverNestedValuesWithoutRecursion) {
  Writer w;
  // One map of two entries whose values nest an array, a map, an ext and a bin. skip must pass
  // over all of it, so the next value read is the 99 written after it.
  w.map(2).str("a").array(2).map(1).str("x").ext(1, "abc").bin("zz").str("b").f64(1.0);
  w.uint(99);
  Reader r(w.bytes());
  ASSERT_TRUE(r.skip());
  Value v;
  ASSERT_TRUE(r.next(v));
  EXPECT_EQ(v.as_uint(), 99u);

  // A million nested arrays end in one nil: fine, and costs no stack.
  std::vector<std::uint8_t> deep(1'000'000, 0x91);
  deep.push_back(0xc0);
  Reader d(deep);
  EXPECT_TRUE(d.skip());
  EXPECT_TRUE(d.at_end());
  // Without the nil, the innermost array is owed one element with no bytes left. skip must then
  // fail and leave the offset where it began.
  deep.pop_back();
  Reader cut(deep);
  EXPECT_FALSE(cut.skip());
  EXPECT_EQ(cut.offset(), 0u);
}

TEST(MsgpackReader, SkipRejectsElementsOwedBeyondTheInput) {
  // Each header fits on its own, but together they owe more elements than bytes remain.
  const auto wire = hex("93 92 c0 c0");
  // The outer array still owes two elements after the inner header, and the inner one owes two, so
  // four elements are owed with two bytes left.
  Reader r(wire);
  EXPECT_FALSE(r.skip());
  EXPECT_EQ(r.offset(), 0u);
}

TEST(MsgpackReader, ErrorTextsNameTheProblemAndWhere) {
  const auto wire = hex("92 c0 cd 01");
  Reader r(wire);
  Value v;
  // The first next returns the array header and the second its nil. The third starts a uint 16 at
  // byte 2 with only one of its two bytes present.
  ASSERT_TRUE(r.next(v));
  ASSERT_TRUE(r.next(v));
  ASSERT_FALSE(r.next(v));
  EXPECT_EQ(r.error().message(), "unexpected end of input in the value at byte 2");

  // An array 16 header claiming 16 elements with one byte after it.
  const auto big = hex("dc 00 10 c0");
  Reader b(big);
  ASSERT_FALSE(b.next(v));
  EXPECT_EQ(b.error().message(), "invalid length: the header at byte 0 claims 16 elements but only 1 bytes remain");
}

}  // namespace
