#pragma once
// What the tests look at on the X server: the program's top-level window (found by its process
// id), its properties, a screenshot, and the close request a window manager would send.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui_test {

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint32_t> icon;  // ARGB, as _NET_WM_ICON carries it
};

// A mapped top-level window of process `pid`, if there is one.
std::optional<WindowInfo> find_window(pid_t pid);
// Sends WM_DELETE_WINDOW, as the close button of a window manager does.
bool request_close(unsigned long window);
// Gives the window this inner size, as a user dragging its border would (there is no window
// manager on the test desktop to stand in the way).
bool resize_window(unsigned long window, int width, int height);

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
  // Pixels of exactly this colour inside the rectangle.
  int count(Rgb colour, int x0, int y0, int w, int h) const;
};

// The whole screen, taken with ImageMagick's `import -window root`.
std::optional<Screenshot> screenshot(const std::string& scratch_file);
// That rectangle of the screen as a PNG file, for a person to look at.
bool save_png(const std::string& file, int x, int y, int width, int height);

}  // namespace gui_test
