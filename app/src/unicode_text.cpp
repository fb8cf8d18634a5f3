#include "unicode_text.hpp"

#include <glib.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillon_gui {
namespace {

// The White_Space property, all of it.
constexpr std::array<std::uint32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(std::uint32_t cp) { return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), cp) != kWhiteSpace.end(); }

// Decodes the character at `i` of valid UTF-8 text and returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp;
    std::size_t n = decode(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    std::uint32_t cp;
    std::size_t n = decode(text, i, cp);
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  // The root locale: a symbol must not change with the user's language (a Turkish locale would
  // turn "i" into a dotted capital and the relay would not know the symbol).
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  auto length = static_cast<int32_t>(text.size());
  // One character may become up to three (ΐ), so the first guess can be short; then the length
  // ICU asked for is used.
  std::string out(text.size() + 16, '\0');
  int32_t written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written) + 1, '\0');
    written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace quillon_gui
