#pragma once
// What the QUIC relay client and the QUIC tunnel both speak: the "quic://host:port" URL rules, JSON
// string literals for the lines they write, and the reader of the relay's newline-ended reply
// lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/quic.hpp"
#include "quillon/error.hpp"
#include "rt/runtime.hpp"
#include "text/utf8.hpp"

namespace quillon::quic_common {

// Longest reply line accepted, line feed not counted.
inline constexpr std::size_t kMaxReplyLine = 4096;

// Where a "quic://host:port" URL leads. A host name is looked up with the system's resolver and
// its first address is taken, whatever its family; an address literal is taken as it is and its
// text is the server name. The lookup is name_lookup's: it blocks none of the runtime's workers, and
// the wait for it ends at once when the awaiting task is cancelled.
struct Target {
  quic::Address address;
  std::string server_name;
};
rt::Task<Result<Target>> resolve_url(std::string quic_url);

// The wildcard address of the remote's own family, port 0: a socket of one family cannot reach an
// address of the other.
quic::Address local_wildcard_for(const quic::Address& remote);

// A JSON string literal, quotes included: a double quote, a backslash and control characters
// escaped, everything else as it is. Bytes that are not UTF-8 become U+FFFD rather than failing
// the line.
std::string json_string(std::string_view text);

// A wait as log lines and errors show it: "10s"; one that is no whole number of seconds (only ever
// a test's) in milliseconds, "250ms". `gap` goes between the number and the unit, for the lines
// that write "30 s".
std::string duration_text(std::chrono::milliseconds d, std::string_view gap = "");

// One reply line without its line feed (a carriage return stays), at most kMaxReplyLine bytes,
// UTF-8. Read a byte at a time so that nothing after the line feed is consumed: what follows
// belongs to whoever reads the stream next. `source` offers `read_exact(std::span<std::uint8_t>)`
// awaiting a result with `ok()` and `error().message()`, as quic::RecvStream does.
template <class Source>
rt::Task<Result<std::string>> read_line(Source& source) {
  std::vector<std::uint8_t> line;
  line.reserve(256);
  for (;;) {
    std::uint8_t byte = 0;
    auto read = co_await source.read_exact(std::span<std::uint8_t>(&byte, 1));
    if (!read.ok()) co_return Error("read_line failed: " + read.error().message());
    if (byte == '\n') break;
    line.push_back(byte);
    if (line.size() > kMaxReplyLine) co_return Error("Response too large");
  }
  if (auto bad = text::first_invalid(std::string_view(reinterpret_cast<const char*>(line.data()), line.size())))
    co_return Error("invalid UTF-8 at byte " + std::to_string(*bad) + " of the reply");
  co_return std::string(line.begin(), line.end());
}

}  // namespace quillon::quic_common
