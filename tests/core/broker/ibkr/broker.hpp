#pragma once
// The broker tests' bed: the fake TWS gateway on loopback, a runtime, a log capture, and helpers to
// wait on channels, gateway frames and log lines with a deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "quillon/ibkr.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

// Log lines carry no notification, so this polls a condition until its deadline.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One line as the tests compare them.
struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << spdlog::level::to_string_view(l.level).data() << " \"" << l.message << "\"";
}

struct Broker {
  // The capture outlives the runtime: tasks still log while the runtime winds down.
  qlog::Capture capture;
  rt::Runtime runtime{2};
  fake_tws::Gateway gateway;
  Args args;

  explicit Broker(fake_tws::Options options = {}) : gateway(std::move(options)) {
    args.host = "127.0.0.1";
    args.port = gateway.port();
  }

  // The gateway closes its side first and finishes its writes, so nothing of it is still pending
  // when it stops.
  ~Broker() {
    if (!gateway.received().empty()) {
      gateway.drop();
      gateway.wait_closed(5s);
    }
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  rt::Executor ex() { return runtime.executor(); }

  Result<tws::Session> connect() { return rt::block_on(ex(), ibkr::connect(ex(), args)); }

  tws::Session connected() {
    Result<tws::Session> s = connect();
    if (!s) throw std::runtime_error("connect failed: " + s.error().message());
    return std::move(s).value();
  }

  // The lines of one target, in order.
  std::vector<LogLine> lines(std::string_view target = "quillon::ibkr") const {
    std::vector<LogLine> out;
    for (const qlog::Line& l : capture.lines())
      if (l.target == target) out.push_back({l.level, l.message});
    return out;
  }

  bool has(spdlog::level::level_enum level, std::string_view message, std::string_view target = "quillon::ibkr") {
    return capture.contains(level, target, message);
  }
  bool wait_line(spdlog::level::level_enum level, std::string_view message,
                 std::string_view target = "quillon::ibkr") {
    return eventually([&] { return has(level, message, target); });
  }

  // The next value of a channel; a closed channel or the deadline fails the test.
  template <class T>
  T next(rt::Receiver<T>& rx) {
    std::optional<std::optional<T>> got =
        rt::block_on(ex(), rt::timeout(20s, rx.recv()));
    if (!got) throw std::runtime_error("no value within the deadline");
    if (!*got) throw std::runtime_error("the channel closed");
    return std::move(**got);
  }

  // True once the channel has closed with nothing left in it; false if a value came instead.
  template <class T>
  bool closes(rt::Receiver<T>& rx) {
    std::optional<std::optional<T>> got = rt::block_on(ex(), rt::timeout(20s, rx.recv()));
    return got && !*got;
  }

  // The request id of the `nth` frame with message id `id` (field 2, or 1 for requests without a
  // version field).
  std::int32_t request_id(std::string_view id, std::size_t nth = 0) {
    std::optional<fake_tws::Fields> f = gateway.wait_for(id, nth);
    if (!f) throw std::runtime_error("the gateway saw no request " + std::string(id));
    const std::size_t at = (id == "97" || id == "98") ? 1 : 2;
    return std::stoi(f->at(at));
  }
};

// The twelve contract fields of a stock request, as the gateway receives them.
inline std::vector<std::string> stock_fields(const std::string& symbol) {
  return {"0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", ""};
}

}  // namespace quillon::testing
