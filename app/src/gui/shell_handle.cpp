#include "shell_handle.hpp"

#include <functional>
#include <future>

#include "rt/channel.hpp"

namespace quillon_gui {
namespace {

class ShellWindow final : public Window {
 public:
  ShellWindow(shell::Window window, shell::App app) : window_(std::move(window)), app_(std::move(app)) {}

  std::string label() const override { return window_.label(); }

  quillon::Status set_title(const std::string& title) override {
    return wait([&](shell::Done done) { window_.set_title(title, std::move(done)); });
  }
  quillon::Status set_always_on_top(bool enabled) override {
    return wait([&](shell::Done done) { window_.set_always_on_top(enabled, std::move(done)); });
  }
  quillon::Status close() override {
    return wait([&](shell::Done done) { window_.close(std::move(done)); });
  }

 private:
  // The operation runs on the main thread; a task waits there for its outcome. The main thread
  // itself cannot wait for its own loop, so from there the operation is only queued.
  quillon::Status wait(const std::function<void(shell::Done)>& start) {
    if (app_.on_main_thread()) {
      start({});
      return quillon::ok_status();
    }
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = outcome->get_future();
    start([outcome](std::optional<std::string> error) { outcome->set_value(std::move(error)); });
    if (auto error = future.get()) return quillon::Error(*error);
    return quillon::ok_status();
  }

  shell::Window window_;
  shell::App app_;
};

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(shell::App app) : app_(std::move(app)) {}

  quillon::Status emit(std::string_view event, std::string payload_json) override {
    if (auto error = app_.emit(event, std::move(payload_json))) return quillon::Error(*error);
    return quillon::ok_status();
  }

  rt::Task<quillon::Status> emit_when_room(std::string_view event, std::string payload_json) override {
    // The shell tells from whichever thread makes room; a one-place channel carries that to this
    // task, and its wait is the cancellable one of the runtime.
    auto [tx, rx] = rt::channel<bool>(1);
    auto wake = std::make_shared<rt::Sender<bool>>(std::move(tx));
    auto emission = app_.emit_when_room(event, std::move(payload_json),
                                        [wake](bool queued) { (void)wake->try_send(queued); });
    wake.reset();  // from here only the shell holds the sender: dropping it unheard also wakes the task
    if (emission.error) co_return quillon::Error(*emission.error);
    if (emission.queued) co_return quillon::ok_status();
    std::optional<bool> queued;
    try {
      queued = co_await rx.recv();
    } catch (...) {
      // Aborted while waiting: the event must not reach the page after its emitter has gone.
      app_.withdraw(emission.ticket);
      throw;
    }
    if (!queued || !*queued) co_return quillon::Error("the window shell has stopped");
    co_return quillon::ok_status();
  }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto window = app_.window(label);
    if (!window) return nullptr;
    return make_window(std::move(*window), app_);
  }

 private:
  shell::App app_;
};

}  // namespace

std::shared_ptr<AppHandle> make_app_handle(shell::App app) { return std::make_shared<ShellAppHandle>(std::move(app)); }

std::shared_ptr<Window> make_window(shell::Window window, shell::App app) {
  return std::make_shared<ShellWindow>(std::move(window), std::move(app));
}

}  // namespace quillon_gui
