#pragma once
// Structured console log: one spdlog logger per target ("quillon::quic_client", "quillon_gui", ...).
// Every logger shares the sinks installed here, so a logger fetched before start-up installs the
// console still writes to it afterwards.
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qlog {

// The logger of one target, created on first use. Cheap to call; callers may also keep the pointer.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Standard output, INFO and above: "<UTC time> <LEVEL> <target>: <message>", with ANSI colours unless
// NO_COLOR is set and not empty. Installed once by start-up; a second call does nothing.
void install_console();

// The console's form of a message: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become visible escapes ("\x1b", "\r", "\u009b"), so that no text from a peer can drive the
// terminal. Everything else, UTF-8 included, is copied unchanged.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest);

// One captured log line.
struct Line {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Test aid: while alive, every logger also writes every line (TRACE included) into this capture.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  // Lines whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  // True when some line of the given level and target has exactly this message.
  bool contains(spdlog::level::level_enum level, std::string_view target, std::string_view message) const;
  // True when some line's message contains `fragment` anywhere (for checking that a secret never appears).
  bool any_contains(std::string_view fragment) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qlog
