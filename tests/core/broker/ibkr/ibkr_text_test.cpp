/*
 * Checks the pure text and number helpers used with the gateway: size conversion, UTC clock text,
 * the RT Volume VWAP field, the decimal grammar, client id retry rules, address and retry texts,
 * and the two ways gateway strings are cleaned. Each test is table driven, and the input is
 * streamed into every failure message so a failing row names itself.
 */
#include "quillon/ibkr_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quillon::ibkr {
namespace {

// NaN and the infinities are the inputs that a plain cast to an integer would leave undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Sizes cut toward zero (99.9 gives 99, -99.9 gives -99), NaN gives 0, and anything past the int64
// range sticks at the nearest limit. 2^63 itself is one past kMax and so saturates, while -2^63 is
// kMin exactly.
TEST(BrokerSize, SaturatesAndCutsTowardZero) {
  const struct {
    double source;
    std::int64_t expected;
  } cases[] = {
      {100.0, 100},
      {99.9, 99},
      {-0.5, 0},
      {-99.9, -99},
      {1.5, 1},
      {kNaN, 0},
      {1e19, kMax},
      {9223372036854775808.0, kMax},  // exactly 2^63
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854775808.0, kMin},  // exactly -2^63 fits
      {-1e19, kMin},
      {kInf, kMax},
      {-kInf, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(size_from_broker(c.source), c.expected) << c.source;
}

// The expected text is the seconds taken modulo one day with a non-negative remainder. For
// example, 1'704'981'909 leaves 50709 seconds after midnight, which is 14 h (50400) plus 309 s, so
// 14:05:09; -1 wraps to the previous day's last second.
TEST(UtcTimeOfDay, TwoDigitFieldsFromUnixSeconds) {
  const struct {
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, "00:00:00"},
      {1'704'965'400, "09:30:00"},   // 2024-01-11 09:30:00 UTC
      {1'705'017'599, "23:59:59"},   // 2024-01-11 23:59:59 UTC
      {1'705'017'600, "00:00:00"},   // the next midnight
      {1'704'981'909, "14:05:09"},
      {-1, "23:59:59"},              // one second before the epoch
      {-86'400, "00:00:00"},
      {-86'401, "23:59:59"},
      {std::numeric_limits<std::int64_t>::min(), "08:29:52"},
      {std::numeric_limits<std::int64_t>::max(), "15:30:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_of_day(c.seconds), c.expected) << c.seconds;
}

// Setting TZ to a zone with an offset shows that the result does not come from local time. TZ is
// cleared afterwards so later tests see no zone.
TEST(UtcTimeOfDay, IgnoresTheLocalZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  EXPECT_EQ(utc_time_of_day(1'704'965'400), "09:30:00");
  ::unsetenv("TZ");
  ::tzset();
}

// The text is split on every ';', with empty fields counted. The fifth field must be a whole
// number by the grammar of parse_decimal, so padding spaces or an empty fifth give no value, and
// fields after the fifth are ignored.
TEST(RtVolumeText, FifthFieldOnlyWhenItIsANumber) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"12.50;100;1705017599000;5000;12.4987;true", 12.4987},  // six fields
      {"12.50;100;1705017599000;5000;12.4987", 12.4987},       // exactly five
      {"12.50;100;1705017599000;5000", std::nullopt},          // four
      {"12.50;100;1705017599000;5000;;true", std::nullopt},    // empty fifth
      {"12.50;100;1705017599000;5000;", std::nullopt},         // empty fifth, last
      {"12.50;100;1705017599000;5000;abc;true", std::nullopt}, // not a number
      {"12.50;100;1705017599000;5000; 12.5;true", std::nullopt},  // no surrounding spaces
      {"12.50;100;1705017599000;5000;12.5 ;true", std::nullopt},
      {";;;;7", 7.0},                                          // empty fields still count
      {"", std::nullopt},
      {";;;", std::nullopt},
      {"1;2;3;4;-1e3;x;y;z", -1000.0},
  };
  // The presence check is an ASSERT so that *got is only read when both sides agree there is a
  // value.
  for (const auto& c : cases) {
    const auto got = rt_volume_vwap(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
    }
  }
}

// The whole text must match; overflow goes to infinity and underflow to zero rather than failing.
// Hex, commas, spaces and partial words are rejected.
TEST(DecimalNumbers, ReadsTheNumberGrammarAndNothingElse) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"12.4987", 12.4987}, {"+1", 1.0},        {"-0.5", -0.5},    {"1.", 1.0},     {".5", 0.5},
      {"1e3", 1000.0},      {"1E+3", 1000.0},   {"2.5e-1", 0.25},  {"007", 7.0},    {"inf", kInf},
      {"Infinity", kInf},   {"-INF", -kInf},    {"1e400", kInf},   {"-1e400", -kInf}, {"1e-400", 0.0},
      {"0e999999", 0.0},    {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt},
      {"--1", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_decimal(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      // Exact equality holds here because every expected value is the correctly rounded double of
      // its text.
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
  // NaN never compares equal to itself, so these spellings are checked with isnan instead of the
  // table.
  for (const char* nan : {"nan", "NaN", "-nan"}) {
    const auto got = parse_decimal(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// The match looks at the raw text and cares about case. "order 13260" retries because it contains
// "326", the same code that starts the gateway's in-use message.
TEST(ClientIdRetry, ThreeCaseSensitiveSubstringsOfTheWholeText) {
  const struct {
    const char* text;
    bool retry;
  } cases[] = {
      {"326: Unable to connect as the client id is already in use. Retry with a unique client id.", true},
      {"client id already in use", true},
      {"early eof", true},
      {"connection closed: early eof during handshake", true},
      {"order 13260 rejected", true},  // the whole text counts, numbers included
      {"Already In Use", false},
      {"Early EOF", false},
      {"Connection refused", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(worth_next_client_id(c.text), c.retry) << c.text;
}

// At the int32 maximum there is no next id, so the result is empty instead of wrapping to a
// negative id.
TEST(ClientIdRetry, NextIdStopsAtTheSigned32BitLimit) {
  EXPECT_EQ(next_client_id(1100), 1101);
  EXPECT_EQ(next_client_id(-1), 0);
  EXPECT_EQ(next_client_id(std::numeric_limits<std::int32_t>::max() - 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(next_client_id(std::numeric_limits<std::int32_t>::max()), std::nullopt);
}

// An unset host or port falls back on its own, independently of the other. The retry suffix
// numbers attempts from 1 out of 10, and attempt 0 adds nothing.
TEST(BrokerAddress, DefaultsAndSuffix) {
  Args args;
  EXPECT_EQ(address_text(args), "127.0.0.1:4001");
  args.host = "gw.local";
  EXPECT_EQ(address_text(args), "gw.local:4001");
  args.port = 7497;
  EXPECT_EQ(address_text(args), "gw.local:7497");
  args.host.reset();
  EXPECT_EQ(address_text(args), "127.0.0.1:7497");

  EXPECT_EQ(retry_suffix(0), "");
  EXPECT_EQ(retry_suffix(1), ", retry 2/10");
  EXPECT_EQ(retry_suffix(9), ", retry 10/10");
}

TEST(GatewayTexts, ControlsEscapedForLogsAndBadBytesReplaced) {
  const struct {
    std::string text;
    std::string for_log;
    std::string handed_on;
  } cases[] = {
      {"Apple Inc.", "Apple Inc.", "Apple Inc."},
      {"Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale",
       "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
      {"red\x1b[31mtext", "red\\u{1b}[31mtext", "red\x1b[31mtext"},
      {"a\nb\tc\rd\x7f", "a\\u{a}b\\u{9}c\\u{d}d\\u{7f}", "a\nb\tc\rd\x7f"},
      {"c1 \xC2\x9B", "c1 \\u{9b}", "c1 \xC2\x9B"},
      {std::string("nul\0x", 5), "nul\\u{0}x", std::string("nul\0x", 5)},
      {"latin1 caf\xE9", "latin1 caf\xEF\xBF\xBD", "latin1 caf\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD", "cut \xEF\xBF\xBD"},                    // one replacement for the cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                          // past U+10FFFF
      {"\xF0\x9F\x93\x88 up", "\xF0\x9F\x93\x88 up", "\xF0\x9F\x93\x88 up"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.text), c.for_log) << c.text;
    EXPECT_EQ(utf8_safe(c.text), c.handed_on) << c.text;
  }
}

}  // namespace
}  // namespace quillon::ibkr
