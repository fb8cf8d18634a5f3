#pragma once
// The value rules of the broker path that need no gateway: size and time conversion, the RT Volume
// text, the client-id retry decision and how gateway texts are made safe. Kept apart from the tasks
// so they can be tested without a socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/config.hpp"

namespace quillon::ibkr {

// Sizes come as doubles: not a number gives 0, values at or beyond the 64-bit range saturate, the
// fraction is cut toward zero.
std::int64_t size_from_broker(double size) noexcept;

// "HH:MM:SS" of the UTC time of day of a Unix time. Worked out arithmetically, so it can neither
// fail nor pick up the local zone; times before 1970 count backwards from midnight.
std::string utc_time_of_day(std::int64_t unix_seconds);

// The VWAP of an RT Volume text ("price;size;time;total;vwap;single"): its fifth field read as a
// number, or nothing when there are four fields or fewer or the fifth is not a number.
std::optional<double> rt_volume_vwap(std::string_view text);

// A decimal floating-point text with optional sign, digits, decimal point and exponent, or the
// words for infinity and not-a-number; nothing around it. Independent of the process locale.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// The connect error means that the client id is taken (or the peer closed during the handshake,
// which is how a refused id and an unreachable tunnel look), so the next id is worth a try.
bool worth_next_client_id(std::string_view error_text) noexcept;

// The client id after `id`, or nothing when it would pass the signed 32-bit range.
std::optional<std::int32_t> next_client_id(std::int32_t id) noexcept;

// "host:port" from the arguments, 127.0.0.1 and 4001 standing in for what is absent.
std::string address_text(const Args& args);

// ", retry {n}/10" for attempts after the first, empty for the first (attempt 0).
std::string retry_suffix(int attempt);

// Gateway texts are untrusted. For a log line: bytes that are not UTF-8 become U+FFFD and control
// characters (C0, DEL, C1) are written as \u{..} escapes, so nothing can drive the terminal.
std::string log_safe(std::string_view text);
// For a record handed on: bytes that are not UTF-8 become U+FFFD; everything else is kept. Valid
// text is passed through without a copy.
std::string utf8_safe(std::string text);

}  // namespace quillon::ibkr
