#pragma once
// One application as the setup hook builds it (a real runtime, the shared state, a recording window
// shell), and a way to invoke commands on it from the test thread as the page would.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commands.hpp"
#include "fake_app_handle.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "state.hpp"

namespace quillon_gui::testing {

inline AppSettings test_settings(std::string protocol = "quic") {
  // Plain ws to a port nothing listens on: the relay client just retries until the session stops.
  return AppSettings{"ws://127.0.0.1:1/ws", std::nullopt, std::move(protocol), "quic://127.0.0.1:1",
                     "quic://127.0.0.1:1", ""};
}

// The arguments of "connect" as the page sends them.
inline Json connect_args(const std::string& symbol, std::uint64_t depth = 10) {
  return Json{{"symbol", symbol}, {"depth", depth}};
}

// One command run as the page runs it: spawned, its answer dropped, so that several can meet.
inline rt::Task<void> run_command(CommandFn command, std::shared_ptr<AppState> state,
                                  std::shared_ptr<FakeAppHandle> app, Json args) {
  auto window = app->window();
  (void)co_await command(std::move(state), std::move(app), std::move(args), std::move(window));
}

inline rt::Task<void> join_both(rt::JoinHandle a, rt::JoinHandle b) {
  co_await a.join();
  co_await b.join();
}

struct StartValues {
  AppSettings settings = test_settings();
  std::uint64_t depth = 10;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
};

// A QUIC session to the relay at `quic_url`, with a key and the LULD band.
inline StartValues quic_start(std::string quic_url, std::string api_key) {
  StartValues v;
  v.settings = test_settings("quic");
  v.settings.quic_url = std::move(quic_url);
  v.settings.api_key = std::move(api_key);
  v.luld_enabled = true;
  return v;
}

class AppFixture {
 public:
  explicit AppFixture(StartValues start = {})
      : state(std::make_shared<AppState>(runtime.executor(), std::move(start.settings), start.depth,
                                         start.ibkr_rows, start.luld_enabled)) {}
  ~AppFixture() {
    // Nothing of a session may outlive the test: stop it, then the runtime.
    if (!exited_) rt::block_on(runtime.executor(), disconnect_inner(state));
    runtime.shutdown();
  }
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  CommandResult run(CommandFn command, Json args = nullptr) {
    return rt::block_on(runtime.executor(), command(state, app, std::move(args), app->window()));
  }
  CommandResult run(std::string_view name, Json args = nullptr) {
    CommandFn command = find_async_command(name);
    if (command == nullptr) return quillon::Error("no such command");
    return run(command, std::move(args));
  }
  template <class T>
  T await(rt::Task<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  template <class T>
  T read(rt::Mutex<T>& field) {
    return await(read_task(field));
  }

  Json state_json() { return run(commands::get_state).value(); }

  // What the program does once its window has closed: the runtime ends whatever still runs, with
  // no disconnect first. Nothing can be run on the application after this.
  void exit() {
    exited_ = true;
    runtime.shutdown();
  }

  rt::Runtime runtime{4};
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<AppState> state;

 private:
  bool exited_ = false;

  template <class T>
  static rt::Task<T> read_task(rt::Mutex<T>& field) {
    auto g = co_await field.lock();
    co_return *g;
  }
};

// Polls `done` until it holds or the time runs out.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quillon_gui::testing
