/*
 * Checks the qlog logging layer. Capture records each event with its level, logger name and
 * formatted text, even for loggers fetched before it was made. install_console writes info and
 * above to stdout with an upper-case level and a UTC time ending in Z. append_escaped turns
 * control characters and invalid UTF-8 into visible escapes, and keeps valid UTF-8 and backslashes
 * as they are.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

TEST(Log, CaptureSeesEveryLevelWithItsTarget) {
  qlog::Capture capture;
  qlog::get("quillon::quic_client")->debug("L2 QUIC debug {}", 1);
  qlog::get("quillon_gui")->warn("careful");
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "quillon::quic_client", "L2 QUIC debug 1"));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", "careful"));
  // contains matches level, logger and text together, so the same text at another level is not
  // found.
  EXPECT_FALSE(capture.contains(spdlog::level::info, "quillon_gui", "careful"));
  // count goes by text alone, and exactly one event carried this text.
  EXPECT_EQ(capture.count("careful"), 1u);
}

TEST(Log, LoggerFetchedBeforeCaptureStillReachesIt) {
  auto early = qlog::get("quillon::ws_client");
  qlog::Capture capture;
  early->info("hello");
  // any_contains matches a substring, so a prefix of the message is enough.
  EXPECT_TRUE(capture.any_contains("hell"));
}

TEST(Log, ConsoleWritesInfoAndAboveInUpperCaseUtc) {
  // NO_COLOR keeps ANSI colour codes out of the output, which the last expectation checks.
  setenv("NO_COLOR", "1", 1);
  testing::internal::CaptureStdout();
  qlog::install_console();
  qlog::get("quillon_gui")->info("start {}", "x");
  qlog::get("quillon_gui")->debug("hidden");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO quillon_gui: start x\n"), std::string::npos) << out;
  // The timestamp ends in Z, followed by a space.
  EXPECT_NE(out.find("Z "), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

TEST(Log, ConsoleEscapesControlCharactersInMessages) {
  setenv("NO_COLOR", "1", 1);
  qlog::install_console();
  testing::internal::CaptureStdout();
  qlog::get("quillon::ws_client")->info("status {}", "\x1b]0;owned\x07\x1b[2J\rfake line\nnext");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO quillon::ws_client: status \\x1b]0;owned\\x07\\x1b[2J\\rfake line\\nnext\n"),
            std::string::npos)
      << out;
  for (char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(out.find(raw), std::string::npos) << static_cast<int>(raw);
  // The embedded newline is escaped, so the only newline left ends the event.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one event, one line";
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class ConsoleEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(ConsoleEscape, WritesControlsVisiblyAndKeepsText) {
  spdlog::memory_buf_t buf;
  qlog::append_escaped(GetParam().in, buf);
  EXPECT_EQ(std::string(buf.data(), buf.size()), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleEscape,
    testing::Values(EscapeCase{"plain", "L2 QUIC connected to 127.0.0.1:4433", "L2 QUIC connected to 127.0.0.1:4433"},
                    EscapeCase{"utf8_kept", "M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x91\x81", "M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x91\x81"},
                    EscapeCase{"c0_and_del", std::string("a\0b\x01\x1f\x7f", 6), "a\\x00b\\x01\\x1f\\x7f"},
                    EscapeCase{"tab", "a\tb", "a\\tb"},
                    EscapeCase{"c1_csi", "x\xC2\x9B" "31m", "x\\u009b31m"},
                    EscapeCase{"lone_csi_byte", "x\x9B" "31m", "x\\x9b31m"},
                    EscapeCase{"truncated_sequence", "end\xE2\x82", "end\\xe2\\x82"},
                    EscapeCase{"overlong_escape", "\xC0\x9B", "\\xc0\\x9b"},
                    EscapeCase{"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                    EscapeCase{"backslash_kept", "C:\\path", "C:\\path"}),
    [](const auto& info) { return std::string(info.param.name); });
