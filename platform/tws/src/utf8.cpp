/*
 * Checks and repairs UTF-8 text. sequence_at does the work, reading one encoded character at a
 * position and returning its length, or 0 when the bytes there are invalid; is_utf8 stops at the
 * first 0, while valid_utf8 writes U+FFFD for each bad byte and resumes at the very next byte.
 */
#include "tws/codec.hpp"

namespace tws::wire {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 if there is none (overlong forms, surrogates
// and code points above U+10FFFF are not valid).
std::size_t sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  // cont checks bounds first, so a sequence cut off by the end of the string gives 0 instead of
  // reading past it.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 fall outside this range because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    // For example ED A0 80 would encode a surrogate, so a second byte above 0x9F is rejected.
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_at(text, i);
    if (n == 0) {
      // One replacement per bad byte: F0 9F followed by a gives U+FFFD, U+FFFD, then a.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tws::wire
