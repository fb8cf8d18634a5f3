#pragma once
// The configuration record the shell is built from: identity, windows, policy, grants, icon.
// It is fixed when the program is built (the embed tool writes it from a JSON file).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/held_events.hpp"
#include "shell/page_queue.hpp"

namespace shell {

struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // an entry of the embedded table
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool always_on_top = false;
  bool zoom_hotkeys = false;
};

// The shell's own operations a window's page may invoke (names like "window.set_title"; the
// entry "default" stands for default_operations()).
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> operations;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<Grant> grants;
  WindowIcon window_icon;
  // Events that wait for a page's first listener instead of being dropped (see HeldEvents).
  std::vector<HoldRule> held_events;
  // How much may wait for the pages before emitters are held back (see PageQueue).
  PageQueueLimits page_queue;
};

// The operations every grant's "default" entry allows: listening to events and queries of the
// application and window that change nothing, plus the maximize toggle.
std::span<const std::string_view> default_operations();

// True when some grant names the window and allows the operation.
bool is_granted(const AppConfig& config, std::string_view window, std::string_view operation);

// The shell's URL scheme; pages are served as "<scheme>://localhost/<path>".
inline constexpr std::string_view kUrlScheme = "quillon";

std::string page_url(std::string_view page);

}  // namespace shell
