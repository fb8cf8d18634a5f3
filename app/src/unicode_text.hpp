#pragma once
// The symbol's normalisation: Unicode white space off both ends, Unicode full upper-case mapping.
#include <string>
#include <string_view>

namespace quillon_gui {

// Strips characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string trim(std::string_view text);
// Full case mapping, so one character may become several ("ß" becomes "SS").
std::string to_upper(std::string_view text);

}  // namespace quillon_gui
