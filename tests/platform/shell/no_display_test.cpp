/*
 * Builds an app with one window where no display is reachable and expects build to return no
 * shell, an error naming both display variables, and a setup callback that never ran.
 */
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace shell_test {
const shell::EmbeddedAssets& pages();
}

TEST(Builder, FailsWithADescriptionWhenThereIsNoDisplay) {
  shell::AppConfig c;
  shell::WindowConfig w;
  w.label = "main";
  c.windows = {w};
  bool setup_ran = false;
  auto built = shell::Builder(c, shell_test::pages()).setup([&](shell::App&) { setup_ran = true; }).build();
  EXPECT_FALSE(built.shell);
  EXPECT_EQ(built.error, "cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  EXPECT_FALSE(setup_ran);
}
