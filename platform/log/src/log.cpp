#include "log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qlog {
namespace {

// Upper-case level names, as the console shows them ("INFO", "WARN").
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  bool console_installed = false;

  static Registry& instance() {
    static Registry r;
    return r;
  }

  // The loggers pass everything on; each sink filters by its own level.
  void attach(const spdlog::sink_ptr& sink) {
    sinks.push_back(sink);
    for (auto& l : loggers) l->sinks().push_back(sink);
  }
  void detach(const spdlog::sink_ptr& sink) {
    std::erase(sinks, sink);
    for (auto& l : loggers) std::erase(l->sinks(), sink);
  }
};

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  for (auto& l : r.loggers)
    if (l->name() == target) return l;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  r.loggers.push_back(logger);
  return logger;
}

void install_console() {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  if (r.console_installed) return;
  r.console_installed = true;
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevel>('L');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::info);
  r.attach(sink);
}

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;

  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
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

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  r.attach(sink_);
}

Capture::~Capture() {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mutex);
  r.detach(sink_);
}

std::vector<Line> Capture::lines() const { return sink_->snapshot(); }

std::size_t Capture::count(std::string_view message) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.message == message; }));
}

bool Capture::contains(spdlog::level::level_enum level, std::string_view target, std::string_view message) const {
  for (auto& l : lines())
    if (l.level == level && l.target == target && l.message == message) return true;
  return false;
}

bool Capture::any_contains(std::string_view fragment) const {
  for (auto& l : lines())
    if (l.message.find(fragment) != std::string::npos) return true;
  return false;
}

void Capture::clear() { sink_->reset(); }

}  // namespace qlog
