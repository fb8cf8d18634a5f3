/*
 * Writes each page payload as compact JSON by appending to one growing string. Every to_json
 * overload spells out its keys in a fixed order and hands values to small appenders for optionals,
 * integers, booleans, book levels and company records. All floats pass through append_json_number
 * and all text through append_json_string, so every payload formats numbers and escapes text the
 * same way. The two to_json_value overloads parse that same text back into Json for command
 * results.
 */
#include "payloads.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillon_gui {
namespace {

// An absent value is null; a present one still goes through the float writer, so a present NaN or
// infinity is also null.
void append_opt_number(std::string& out, const std::optional<double>& v) {
  if (v) {
    append_json_number(out, *v);
  } else {
    out += "null";
  }
}

void append_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer with its sign (at most 20 digits plus '-'), so to_chars
  // cannot run out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A level becomes {"price":p,"total_size":t,"exchanges":[[name,size],...]} with the pairs in the
// level's own order; a level with no exchanges gets an empty list.
void append_level(std::string& out, const quillon::AggregatedLevel& level) {
  out += "{\"price\":";
  append_json_number(out, level.price);
  out += ",\"total_size\":";
  append_int(out, level.total_size);
  out += ",\"exchanges\":[";
  bool first = true;
  for (const auto& [exchange, size] : level.exchanges) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_json_string(out, exchange);
    out += ',';
    append_int(out, size);
    out += ']';
  }
  out += "]}";
}

void append_levels(std::string& out, const std::vector<quillon::AggregatedLevel>& levels) {
  out += '[';
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += ',';
    append_level(out, levels[i]);
  }
  out += ']';
}

void append_company(std::string& out, const CompanyInfoPayload& p) {
  out += "{\"long_name\":";
  append_json_string(out, p.long_name);
  out += ",\"industry\":";
  append_json_string(out, p.industry);
  out += ",\"category\":";
  append_json_string(out, p.category);
  out += '}';
}

// Length of the UTF-8 sequence starting at s[i], or 0 when the bytes there are not UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, fall to the final else
  // and return 0.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected rather than read past the end.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    // Each trailing byte must have the form 10xxxxxx; its low six bits are shifted into the code
    // point.
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF; for
  // example ED A0 80 decodes to D800 and returns 0. Two-byte overlongs never get here because C0
  // and C1 are refused as lead bytes.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out like the JSON writer used for the other results:
  // plain decimals from 0.0001 up to 1e15, scientific beyond, a fractional part always.
  char sci[32];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same double, e.g. 1500.0 as "1.5e+03".
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exp10 = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  // Holds the mantissa digits without the point; a double needs at most 17 significant digits.
  // Tracing "1.5e+03": digits "15", k = 2, exp10 = 3, so n = 4 below.
  char digits[24];
  int k = 0;
  for (char ch : mantissa)
    if (ch != '.') digits[k++] = ch;
  int n = exp10 + 1;  // position of the decimal point relative to the first digit

  // Every digit lies before the point, so zeros pad up to it: 1500.0 gives "15", then "00", then
  // ".0".
  if (k <= n && n <= 15) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    int a = std::abs(e);
    if (a < 10) out += '0';
    append_int(out, a);
  }
}

// The output is always one quoted string; non-ASCII bytes are checked as whole UTF-8 sequences,
// ASCII bytes one at a time.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(text, i);
      if (n == 0) {
        // A bad byte becomes U+FFFD on its own and scanning resumes at the very next byte, so two
        // bad bytes in a row give two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string to_json(const quillon::AggregatedLevel& level) {
  std::string out;
  append_level(out, level);
  return out;
}

std::string to_json(const DepthUpdatePayload& p) {
  std::string out;
  std::size_t rows = 0;
  for (const auto& l : p.bids) rows += l.exchanges.size();
  for (const auto& l : p.asks) rows += l.exchanges.size();
  // A size guess from the level and pair counts so most payloads are built without reallocating;
  // an underestimate only means the string grows as usual.
  out.reserve(512 + 64 * (p.bids.size() + p.asks.size()) + 24 * rows);
  out += "{\"bids\":";
  append_levels(out, p.bids);
  out += ",\"asks\":";
  append_levels(out, p.asks);
  out += ",\"spread\":";
  append_opt_number(out, p.spread);
  out += ",\"best_bid\":";
  append_opt_number(out, p.best_bid);
  out += ",\"best_ask\":";
  append_opt_number(out, p.best_ask);
  out += ",\"update_count\":";
  append_int(out, p.update_count);
  out += ",\"pressure\":";
  append_json_number(out, p.pressure);
  out += ",\"pressure_z\":";
  append_opt_number(out, p.pressure_z);
  out += ",\"cum100\":";
  append_json_number(out, p.cum100);
  out += ",\"cum20\":";
  append_json_number(out, p.cum20);
  out += ",\"cum5\":";
  append_json_number(out, p.cum5);
  out += ",\"upticks\":";
  append_int(out, p.upticks);
  out += ",\"downticks\":";
  append_int(out, p.downticks);
  out += ",\"total_volume\":";
  append_json_number(out, p.total_volume);
  out += ",\"vwap\":";
  append_json_number(out, p.vwap);
  out += '}';
  return out;
}

std::string to_json(const TradeUpdatePayload& p) {
  std::string out = "{\"time\":";
  append_json_string(out, p.time);
  out += ",\"price\":";
  append_json_number(out, p.price);
  out += ",\"size\":";
  append_int(out, p.size);
  out += ",\"exchange\":";
  append_json_string(out, p.exchange);
  out += '}';
  return out;
}

std::string to_json(const CompanyInfoPayload& p) {
  std::string out;
  append_company(out, p);
  return out;
}

std::string to_json(const ConnectionStatusPayload& p) {
  std::string out = "{\"connected\":";
  append_bool(out, p.connected);
  out += ",\"symbol\":";
  append_opt_string(out, p.symbol);
  out += ",\"ibkr_rows\":";
  append_int(out, p.ibkr_rows);
  out += ",\"protocol\":";
  append_opt_string(out, p.protocol);
  out += '}';
  return out;
}

std::string to_json(const LuldUpdatePayload& p) {
  std::string out = "{\"symbol\":";
  append_json_string(out, p.symbol);
  out += ",\"limit_up\":";
  append_json_number(out, p.limit_up);
  out += ",\"limit_down\":";
  append_json_number(out, p.limit_down);
  out += ",\"indicator\":";
  append_opt_string(out, p.indicator);
  out += '}';
  return out;
}

std::string to_json(const LuldConnectionStatusPayload& p) {
  std::string out = "{\"connected\":";
  append_bool(out, p.connected);
  out += '}';
  return out;
}

std::string to_json(const StatePayload& p) {
  std::string out = "{\"symbol\":";
  append_opt_string(out, p.symbol);
  out += ",\"connected\":";
  append_bool(out, p.connected);
  out += ",\"depth\":";
  append_int(out, p.depth);
  out += ",\"ibkr_rows\":";
  append_int(out, p.ibkr_rows);
  out += ",\"company_info\":";
  // A missing company is null; a present one is the same object that to_json(CompanyInfoPayload)
  // writes.
  if (p.company_info) {
    append_company(out, *p.company_info);
  } else {
    out += "null";
  }
  out += ",\"stats_visible\":";
  append_bool(out, p.stats_visible);
  out += ",\"always_on_top\":";
  append_bool(out, p.always_on_top);
  out += '}';
  return out;
}

std::string to_json(const SettingsPayload& p) {
  std::string out = "{\"remote\":";
  append_json_string(out, p.remote);
  out += ",\"api_key\":";
  append_json_string(out, p.api_key);
  out += ",\"protocol\":";
  append_json_string(out, p.protocol);
  out += ",\"quic_url\":";
  append_json_string(out, p.quic_url);
  out += ",\"tunnel_quic_url\":";
  append_json_string(out, p.tunnel_quic_url);
  out += ",\"tunnel_ibkr_host\":";
  append_json_string(out, p.tunnel_ibkr_host);
  out += '}';
  return out;
}

// Quoting and escaping only, with no surrounding object: the text a"b becomes "a\"b".
std::string depth_status_json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Reuses the text writers so command results and events format values identically; the parse
// depends on the writer always producing valid JSON.
Json to_json_value(const StatePayload& p) { return Json::parse(to_json(p)); }
Json to_json_value(const SettingsPayload& p) { return Json::parse(to_json(p)); }

}  // namespace quillon_gui
