#pragma once
// A window shell that records what the session code asks of it: every event in emission order,
// window titles, always-on-top and close requests. Thread-safe: pumps emit from runtime workers
// while the test thread waits on the record.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.hpp"

namespace quillon_gui::testing {

struct Event {
  std::string name;
  std::string payload;  // compact JSON text exactly as emitted

  bool operator==(const Event&) const = default;
};

// The events but those named `name`: for the cases that look past what a session says on one
// channel, such as the outage texts of a relay client with no relay behind it.
inline std::vector<Event> without(std::vector<Event> events, std::string_view name) {
  std::erase_if(events, [&](const Event& e) { return e.name == name; });
  return events;
}

class FakeAppHandle;

class FakeWindow : public Window {
 public:
  FakeWindow(std::string label, FakeAppHandle* owner) : label_(std::move(label)), owner_(owner) {}

  std::string label() const override { return label_; }
  quillon::Status set_title(const std::string& title) override;
  quillon::Status set_always_on_top(bool enabled) override;
  quillon::Status close() override;

  std::vector<std::string> titles() const;
  std::optional<bool> always_on_top() const;
  bool closed() const;
  // A non-empty text makes the operation fail with it.
  void fail_always_on_top(std::string text);
  void fail_close(std::string text);

 private:
  std::string label_;
  FakeAppHandle* owner_;
  std::vector<std::string> titles_;
  std::optional<bool> always_on_top_;
  bool closed_ = false;
  std::string always_on_top_error_;
  std::string close_error_;
};

class FakeAppHandle : public AppHandle {
 public:
  FakeAppHandle() { add_window(std::string(kMainWindow)); }

  quillon::Status emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
    if (fail_emit_) return quillon::Error("event delivery failed");
    return quillon::ok_status();
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return nullptr;
    return it->second;
  }

  std::shared_ptr<FakeWindow> add_window(std::string label) {
    std::lock_guard lock(mu_);
    auto w = std::make_shared<FakeWindow>(label, this);
    windows_[std::move(label)] = w;
    return w;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }
  std::shared_ptr<FakeWindow> window(const std::string& label = std::string(kMainWindow)) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // Emissions still get recorded; the emitter just hears that delivery failed.
  void fail_emit(bool fail) {
    std::lock_guard lock(mu_);
    fail_emit_ = fail;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::size_t count(const std::string& name) const { return payloads(name).size(); }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Waits until `done(events)` holds or the time runs out; answers whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_for_count(const std::string& name, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until(
        [&](const std::vector<Event>& evs) {
          std::size_t c = 0;
          for (const auto& e : evs) c += e.name == name;
          return c >= n;
        },
        limit);
  }

  void notify() { cv_.notify_all(); }

 private:
  friend class FakeWindow;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  bool fail_emit_ = false;
};

inline quillon::Status FakeWindow::set_title(const std::string& title) {
  std::lock_guard lock(owner_->mu_);
  titles_.push_back(title);
  owner_->cv_.notify_all();
  return quillon::ok_status();
}

inline quillon::Status FakeWindow::set_always_on_top(bool enabled) {
  std::lock_guard lock(owner_->mu_);
  if (!always_on_top_error_.empty()) return quillon::Error(always_on_top_error_);
  always_on_top_ = enabled;
  return quillon::ok_status();
}

inline quillon::Status FakeWindow::close() {
  std::lock_guard lock(owner_->mu_);
  if (!close_error_.empty()) return quillon::Error(close_error_);
  closed_ = true;
  return quillon::ok_status();
}

inline std::vector<std::string> FakeWindow::titles() const {
  std::lock_guard lock(owner_->mu_);
  return titles_;
}
inline std::optional<bool> FakeWindow::always_on_top() const {
  std::lock_guard lock(owner_->mu_);
  return always_on_top_;
}
inline bool FakeWindow::closed() const {
  std::lock_guard lock(owner_->mu_);
  return closed_;
}
inline void FakeWindow::fail_always_on_top(std::string text) {
  std::lock_guard lock(owner_->mu_);
  always_on_top_error_ = std::move(text);
}
inline void FakeWindow::fail_close(std::string text) {
  std::lock_guard lock(owner_->mu_);
  close_error_ = std::move(text);
}

}  // namespace quillon_gui::testing
