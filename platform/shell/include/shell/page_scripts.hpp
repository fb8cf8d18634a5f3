#pragma once
// Build-time helpers of the embed tool: the inline scripts of an HTML file and the hash sources
// that let exactly those scripts run under the page's policy.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The text of every <script> element without a "src" attribute, exactly as written between its
// tags, in document order. Comments are skipped; tag and attribute names are case-insensitive.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-" + Base64(SHA-256(text)) + "'".
std::string sha256_source(std::string_view text);

}  // namespace shell
