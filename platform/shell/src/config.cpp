#include "shell/config.hpp"

#include <algorithm>
#include <array>

#include "shell/assets.hpp"

namespace shell {

std::span<const std::string_view> default_operations() {
  static constexpr std::array<std::string_view, 6> ops{
      "app.name", "app.version", "event.listen", "event.unlisten", "window.title", "window.toggle_maximize",
  };
  return ops;
}

bool is_granted(const AppConfig& config, std::string_view window, std::string_view operation) {
  auto defaults = default_operations();
  bool is_default = std::find(defaults.begin(), defaults.end(), operation) != defaults.end();
  for (const auto& g : config.grants) {
    if (std::find(g.windows.begin(), g.windows.end(), window) == g.windows.end()) continue;
    for (const auto& op : g.operations) {
      if (op == operation || (op == "default" && is_default)) return true;
    }
  }
  return false;
}

std::string page_url(std::string_view page) {
  std::string url(kUrlScheme);
  url += "://";
  url += kAssetHost;
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

}  // namespace shell
