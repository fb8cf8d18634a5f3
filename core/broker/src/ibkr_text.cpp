#include "quillon/ibkr_text.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quillon::ibkr {

std::int64_t size_from_broker(double size) noexcept {
  if (std::isnan(size)) return 0;
  // 2^63 is the first double past the largest int64; -2^63 itself is representable.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (size >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (size < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);  // truncates toward zero
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  constexpr std::int64_t kDaySeconds = 86'400;
  std::int64_t s = unix_seconds % kDaySeconds;
  if (s < 0) s += kDaySeconds;
  const auto two = [](std::int64_t v, char* out) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
  };
  std::string text = "00:00:00";
  two(s / 3600, &text[0]);
  two(s / 60 % 60, &text[3]);
  two(s % 60, &text[6]);
  return text;
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (text::iequals_ascii(rest, "inf") || text::iequals_ascii(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (text::iequals_ascii(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The grammar is checked here; from_chars alone would also take "nan(...)" and hex-free forms
  // we do not want, and it refuses a leading "+".
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  const std::string_view int_digits = rest.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < rest.size() && rest[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    frac_digits = rest.substr(frac_begin, i - frac_begin);
  }
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) exp_negative = rest[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < rest.size() && is_digit(rest[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (rest[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != rest.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero, by the decimal magnitude of the text.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t k = 0; k < int_digits.size() && !found; ++k)
      if (int_digits[k] != '0') {
        magnitude = static_cast<std::int64_t>(int_digits.size() - k) - 1;
        found = true;
      }
    for (std::size_t k = 0; k < frac_digits.size() && !found; ++k)
      if (frac_digits[k] != '0') {
        magnitude = -static_cast<std::int64_t>(k) - 1;
        found = true;
      }
    value = found && magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> rt_volume_vwap(std::string_view text) {
  // Fields are counted up to the fifth only: the rest of the text plays no part.
  std::size_t field = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = text.find(';', start);
    if (field == 4) {
      // A fifth field exists; it is usable only if it reads as a number.
      return parse_decimal(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
    ++field;
  }
}

bool worth_next_client_id(std::string_view error_text) noexcept {
  return error_text.find("326") != std::string_view::npos || error_text.find("already in use") != std::string_view::npos ||
         error_text.find("early eof") != std::string_view::npos;
}

std::optional<std::int32_t> next_client_id(std::int32_t id) noexcept {
  if (id == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return id + 1;
}

std::string address_text(const Args& args) {
  std::string text = args.host.value_or("127.0.0.1");
  text += ':';
  text += std::to_string(args.port.value_or(4001));
  return text;
}

std::string retry_suffix(int attempt) {
  if (attempt == 0) return {};
  return ", retry " + std::to_string(attempt + 1) + "/10";
}

namespace {

bool is_control(char32_t cp) noexcept { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace

std::string log_safe(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const text::Step step = text::decode_at(in, i);
    if (!step.valid) {
      out += text::kReplacement;
    } else if (is_control(step.code_point)) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u{";
      if (step.code_point >= 0x10) out += hex[(step.code_point >> 4) & 0xF];
      out += hex[step.code_point & 0xF];
      out += '}';
    } else {
      out.append(in.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

std::string utf8_safe(std::string in) {
  if (text::is_valid_utf8(in)) return in;
  return text::repair_utf8(in);
}

}  // namespace quillon::ibkr
