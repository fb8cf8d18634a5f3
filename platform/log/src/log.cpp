/*
 * Routes named loggers to shared sinks and formats what the console shows. A process-wide
 * Registry, guarded by one mutex, keeps every attached sink and every logger made by get(). attach
 * adds a sink to that list and to each existing logger, so sinks and loggers may be created in
 * either order. install_console adds one stdout sink at info level with escaped messages, at most
 * once. Capture adds a trace-level sink that records lines in memory and removes it again when
 * destroyed.
 */
#include "log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace qlog {
namespace {

// Upper-case level names, as the console shows them ("INFO", "WARN").
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  // Looks the name up by the level's numeric value. Names are right-aligned to five characters so
  // the columns after them line up.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// The message as the console shows it. Texts from relays and gateways reach log messages, so a
// control character could move the cursor, recolour, retitle or forge lines on the user's
// terminal: C0 and C1 controls, DEL and bytes that are not UTF-8 are written as visible escapes.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    append_escaped(text, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// Shared state behind get(), install_console and Capture. Its members are read or changed only
// with `mutex` held, and attach and detach expect the caller to hold it already.
struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  bool console_installed = false;

  static Registry& instance() {
    // A function-local static, built on first use.
    static Registry r;
    return r;
  }

  // The loggers pass everything on; each sink filters by its own level.
  void attach(const spdlog::sink_ptr& sink) {
    // Keeping the sink in `sinks` lets loggers created later by get() start with it.
    sinks.push_back(sink);
    for (auto& l : loggers) l->sinks().push_back(sink);
  }
  void detach(const spdlog::sink_ptr& sink) {
    std::erase(sinks, sink);
    // std::erase removes every equal pointer, so a sink attached twice is removed completely.
    for (auto& l : loggers) std::erase(l->sinks(), sink);
  }
};

}  // namespace

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char hex[] = "0123456789abcdef";
  auto put_hex = [&](unsigned char c) {
    // Two lower-case hex digits of the byte: 0x1b gives \x1b.
    const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
    dest.append(esc, esc + 4);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
      if (named) {
        dest.append(named, named + 2);
      } else {
        put_hex(c);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      dest.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, then checked whole.
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Payload bits of the lead byte. When n is 0 this value is never used, because valid is
    // already false.
    std::uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    // A sequence cut off by the end of text is invalid, so only its lead byte is escaped and the
    // scan resumes at the next byte.
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The smallest code point for each length, indexed by n, rejects overlong forms. C0 AF decodes
    // to 0x2F, below 0x80, so C0 is written as \xc0 and AF as \xaf on the next pass. Surrogates
    // and values past U+10FFFF are rejected too.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      // Only the lead byte is consumed, so the bytes after it are judged again on their own.
      put_hex(c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      // C1 controls: some terminals take U+009B as a CSI.
      const char esc[6] = {'\\', 'u', '0', '0', hex[cp >> 4], hex[cp & 0xF]};
      dest.append(esc, esc + 6);
    } else {
      dest.append(text.data() + i, text.data() + i + n);
    }
    i += n;
  }
}

// Returns the logger with this name if one exists. Otherwise it creates one holding every sink
// attached so far; sinks attached later reach it through Registry::attach.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  for (auto& l : r.loggers)
    if (l->name() == target) return l;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  // The logger passes and flushes every level, so each sink's own level alone decides what gets
  // written.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  r.loggers.push_back(logger);
  return logger;
}

void install_console() {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  // Later calls return at once, so the console never gets a second sink.
  if (r.console_installed) return;
  r.console_installed = true;
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value.
  bool colour = !(no_color && *no_color);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // These custom flags take the place of %L and %v in the pattern below, giving the padded
  // upper-case level and the escaped message.
  formatter->add_flag<UpperLevel>('L');
  formatter->add_flag<EscapedMessage>('v');
  // %^ and %$ bound the coloured range, here the level alone. %f adds microseconds, and %n is the
  // logger name.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  // Debug and trace messages reach only the other sinks.
  sink->set_level(spdlog::level::info);
  r.attach(sink);
}

// Records each message as a Line of level, logger name and an unescaped copy of the payload.
// base_sink holds mutex_ around sink_it_, and snapshot and reset take the same lock.
struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;

  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate over it while logging goes on.
    return lines;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                     std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

// Records every level from every existing and future logger from construction on.
Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  r.attach(sink_);
}

// Detaches from the registry and from each logger, so messages logged afterwards are not recorded.
Capture::~Capture() {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  r.detach(sink_);
}

std::vector<Line> Capture::lines() const { return sink_->snapshot(); }

std::size_t Capture::count(std::string_view message) const {
  // Counts exact message matches, over a snapshot taken once.
  auto all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.message == message; }));
}

bool Capture::contains(spdlog::level::level_enum level, std::string_view target, std::string_view message) const {
  for (auto& l : lines())
    if (l.level == level && l.target == target && l.message == message) return true;
  return false;
}

// Matches a substring of the message only. An empty fragment matches any line but returns false
// when nothing was recorded.
bool Capture::any_contains(std::string_view fragment) const {
  for (auto& l : lines())
    if (l.message.find(fragment) != std::string::npos) return true;
  return false;
}

void Capture::clear() { sink_->reset(); }

}  // namespace qlog
