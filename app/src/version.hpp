#pragma once
#include <string>

namespace quillon_gui {

// "0.9.114 (<build id>)": answered by "get_version" and shown in the window titles.
std::string version_text();

}  // namespace quillon_gui
