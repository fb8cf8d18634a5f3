/*
 * Checks that, after shell::forward_library_logs, GLib records reach the qlog capture with their
 * domain kept and their level mapped: critical to err, warning to warn, and message and info to
 * info. A null domain shows as glib, and debug records do not appear.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "shell/shell.hpp"

TEST(ForwardLibraryLogs, GlibRecordsJoinOurLogAtInfoAndAbove) {
  qlog::Capture capture;
  shell::forward_library_logs();
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "critical %d", 1);
  g_log("WebKit", G_LOG_LEVEL_WARNING, "warning %s", "two");
  g_log("Gdk", G_LOG_LEVEL_MESSAGE, "message");
  g_log("GLib-GIO", G_LOG_LEVEL_INFO, "info");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "debug");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");

  EXPECT_TRUE(capture.contains(spdlog::level::err, "Gtk", "critical 1"));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "WebKit", "warning two"));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Gdk", "message"));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "GLib-GIO", "info"));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "glib", "no domain"));
  EXPECT_EQ(capture.count("debug"), 0u) << "debug records stay below the console's level";
}
