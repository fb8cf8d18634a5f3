#pragma once
// The log lines of one target, each with the steady-clock moment it was written, for tests that
// bound the time between two of a client's own lines. The moment is taken inside the logging
// call, so a line written before a pause is stamped before the pause starts.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quillon::testing {

class TimedLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    spdlog::level::level_enum level;
    std::string message;
    Clock::time_point at;
  };

  // Attach before the client starts and let go after it has ended: the logger's sink list is not
  // guarded against lines written meanwhile.
  explicit TimedLog(const std::string& target) : logger_(qlog::get(target)), sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~TimedLog() { std::erase(logger_->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_)); }
  TimedLog(const TimedLog&) = delete;
  TimedLog& operator=(const TimedLog&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(sink_->guard);
    return sink_->entries;
  }

  // The lines with exactly this level and message, in order.
  std::vector<Entry> matching(spdlog::level::level_enum level, const std::string& message) const {
    std::vector<Entry> out;
    for (auto& e : entries())
      if (e.level == level && e.message == message) out.push_back(e);
    return out;
  }

  // Waits until `count` lines with this level and message have been written; the last of them.
  std::optional<Entry> wait_for(spdlog::level::level_enum level, const std::string& message, std::size_t count,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(sink_->guard);
    std::optional<Entry> found;
    sink_->cv.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (auto& e : sink_->entries)
        if (e.level == level && e.message == message && ++seen == count) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex guard;
    std::condition_variable cv;
    std::vector<Entry> entries;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto now = Clock::now();
      {
        std::lock_guard lock(guard);
        entries.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end()), now});
      }
      cv.notify_all();
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quillon::testing
