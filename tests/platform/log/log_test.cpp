#include "log/log.hpp"

#include <gtest/gtest.h>

TEST(Log, CaptureSeesEveryLevelWithItsTarget) {
  qlog::Capture capture;
  qlog::get("quillon::quic_client")->debug("L2 QUIC debug {}", 1);
  qlog::get("quillon_gui")->warn("careful");
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "quillon::quic_client", "L2 QUIC debug 1"));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", "careful"));
  EXPECT_FALSE(capture.contains(spdlog::level::info, "quillon_gui", "careful"));
  EXPECT_EQ(capture.count("careful"), 1u);
}

TEST(Log, LoggerFetchedBeforeCaptureStillReachesIt) {
  auto early = qlog::get("quillon::ws_client");
  qlog::Capture capture;
  early->info("hello");
  EXPECT_TRUE(capture.any_contains("hell"));
}

TEST(Log, ConsoleWritesInfoAndAboveInUpperCaseUtc) {
  setenv("NO_COLOR", "1", 1);
  testing::internal::CaptureStdout();
  qlog::install_console();
  qlog::get("quillon_gui")->info("start {}", "x");
  qlog::get("quillon_gui")->debug("hidden");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO quillon_gui: start x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z "), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
}
