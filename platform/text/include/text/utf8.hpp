#pragma once
// UTF-8 as every layer meets it in outside text (relay records, control replies, gateway fields,
// settings). Well-formed means RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
// Repair replaces each maximal ill-formed subpart with one U+FFFD, as Unicode recommends (and as
// browsers decode), so a sequence cut short costs one replacement, a stray byte one each.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of decoding at `at`: the code point and the length of its sequence, or, for bytes
// that are not one, `valid` false and the length of the ill-formed part (at least 1).
struct Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Step decode_at(std::string_view bytes, std::size_t at) noexcept;

// The offset of the first byte that does not start a well-formed sequence, or nothing.
std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept;
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !first_invalid(bytes); }

// The longest start of well-formed `bytes` of at most `max` bytes that ends between two
// characters: a character that would not fit whole is left out whole.
std::string_view utf8_prefix(std::string_view bytes, std::size_t max) noexcept;

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD; well-formed text unchanged.
std::string repair_utf8(std::string_view bytes);

}  // namespace text
