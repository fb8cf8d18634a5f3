/*
 * Checks the UTF-8 helpers against one table, so that first_invalid, is_valid_utf8 and repair_utf8
 * agree on what is ill-formed and repaired text always validates. Repair puts one replacement in
 * place of a cut-short sequence, and one per byte for leads that never start a sequence or second
 * bytes outside their lead's range. decode_at gives the code point and length of what it reads,
 * and iequals_ascii folds case for ASCII letters only.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace {

// The three bytes repair_utf8 puts in place of each ill-formed part.
constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8, CheckedAndRepairedByOnePolicy) {
  const struct {
    const char* name;
    std::string in;
    std::optional<std::size_t> first_bad;
    std::string repaired;
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"ascii", "plain", std::nullopt, "plain"},
      {"two-byte", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", std::nullopt, "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x93\x88 up", std::nullopt, "\xF0\x9F\x93\x88 up"},
      {"last code point", "\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},
      {"nul is text", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
      {"latin-1 byte", "caf\xE9!", 3, std::string("caf") + R + "!"},
      {"stray continuation", "a\x80" "b", 1, std::string("a") + R + "b"},
      {"two stray bytes", "\xFF\xFE", 0, std::string(R) + R},
      // A sequence cut short is one ill-formed part, replaced once.
      {"cut at the end", "cut \xE2\x82", 4, std::string("cut ") + R},
      {"cut by ascii", "\xF0\x9F\x93x", 0, std::string(R) + "x"},
      // Lead bytes that never start a sequence, and second bytes out of their lead's range,
      // are ill-formed on their own: one replacement per byte.
      {"overlong two-byte", "\xC0\xAF", 0, std::string(R) + R},
      {"overlong three-byte", "\xE0\x80\xAF", 0, std::string(R) + R + R},
      {"surrogate", "\xED\xA0\x80", 0, std::string(R) + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, std::string(R) + R + R + R},
      {"lead F5", "\xF5\x80", 0, std::string(R) + R},
      {"bad after good", "ok\xC3\xA9\xC3", 4, std::string("ok\xC3\xA9") + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // first_bad is the byte offset of the first ill-formed part; no value means the whole text is
    // valid.
    EXPECT_EQ(text::first_invalid(c.in), c.first_bad);
    EXPECT_EQ(text::is_valid_utf8(c.in), !c.first_bad);
    EXPECT_EQ(text::repair_utf8(c.in), c.repaired);
    EXPECT_TRUE(text::is_valid_utf8(text::repair_utf8(c.in)));
  }
}

TEST(Utf8, DecodesCodePointsAndTheLengthOfBadParts) {
  EXPECT_EQ(text::decode_at("\xE2\x82\xAC", 0).code_point, U'\u20AC');
  EXPECT_EQ(text::decode_at("a\xF0\x9F\x93\x88", 1).code_point, U'\U0001F4C8');
  EXPECT_EQ(text::decode_at("a\xF0\x9F\x93\x88", 1).length, 4u);
  // A four-byte sequence cut after three bytes is invalid, and its length covers all three bytes,
  // so a caller skips the whole part at once.
  const auto cut = text::decode_at("\xF0\x9F\x93", 0);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.length, 3u);
}

TEST(Ascii, ComparesLettersWithoutCase) {
  EXPECT_TRUE(text::iequals_ascii("WsS", "wss"));
  EXPECT_TRUE(text::iequals_ascii("'SELF'", "'self'"));
  EXPECT_TRUE(text::iequals_ascii("", ""));
  EXPECT_FALSE(text::iequals_ascii("ws", "wss"));
  EXPECT_FALSE(text::iequals_ascii("wsx", "wss"));
  // Only ASCII letters fold: a byte above 0x7F is compared as it is.
  EXPECT_FALSE(text::iequals_ascii("\xC9", "\xE9"));
  // These two differ only in bit 0x20, as upper and lower case letters do, yet they are not
  // letters, so they are not folded.
  EXPECT_FALSE(text::iequals_ascii("[", "{"));
}

}  // namespace
