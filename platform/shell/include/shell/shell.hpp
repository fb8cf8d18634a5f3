#pragma once
// Our web-view window shell over GTK 3 and WebKitGTK. The GTK main loop owns the main thread;
// App::post is the one way onto it, and everything that touches GTK or WebKit goes through it.
// The page reaches the native side through `window.bridge` (invoke, listen), installed before the
// page's own scripts run.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace shell {

// This shell's own package name, as start-up logs it.
inline constexpr std::string_view kPackageName = "quillon-shell";

class Core;

// Sends what GLib, GTK and WebKit log through GLib's own facade into our log (target = the log
// domain), INFO and above; their debug records are dropped. Call once, before the builder.
void forward_library_logs();

// The outcome of a window operation: nothing on success, else the shell's error text. Called once,
// on the main thread (also when the loop has ended before the operation could run).
using Done = std::function<void(std::optional<std::string> error)>;

// The outcome of a script run in a page: the JSON text of the value it gave ("null" for none), or
// the script's error. Called once, on the main thread.
struct Evaluated {
  bool ok = false;
  std::string text;  // the value's JSON when ok, else the error text
};
using EvaluateDone = std::function<void(Evaluated)>;

// A window addressed by label. Copyable, callable from any thread; the window may close meanwhile,
// and an operation on a closed window fails with a text saying so.
class Window {
 public:
  const std::string& label() const noexcept { return label_; }
  void set_title(std::string title, Done done = {}) const;
  void set_always_on_top(bool enabled, Done done = {}) const;
  void close(Done done = {}) const;
  // Runs `script` in the page's own world, as its scripts run; for programs that drive the page
  // themselves (the window tests). The value must be one that JSON can carry.
  void evaluate(std::string script, EvaluateDone done) const;

 private:
  friend class Core;
  Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<Core> core_;
  std::string label_;
};

// The answer to one invocation. Copies share one answer: the first resolve or reject wins, the
// rest are ignored. Callable from any thread.
class Responder {
 public:
  // `json_text` must be one JSON value; anything else is answered as an error instead.
  void resolve_json(std::string json_text) const;
  template <class Json>
  void resolve(const Json& value) const {
    resolve_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void reject(std::string error) const;
  bool answered() const noexcept;

 private:
  friend class Core;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class App {
 public:
  // Delivers the event to every page listening to `event`. `payload_json` must be one JSON value;
  // anything else is refused with an error text (it would otherwise become script). Any thread.
  // Events and command answers reach a page in the order they were given to the shell. This one
  // queues the event whatever is already waiting for the page: for callers that cannot wait.
  std::optional<std::string> emit(std::string_view event, std::string payload_json) const;

  // The same delivery for emitters that can wait for a page that runs behind: the event is queued
  // at once when the events waiting for the page leave room for it (AppConfig::page_queue) and no
  // earlier emitter still waits; otherwise it waits its turn, and `admitted` hears, once and from
  // whichever thread made the room, whether it was queued (true) or dropped because the loop ended
  // (false). An event that waits is named by `ticket`, for withdraw().
  struct Emission {
    std::optional<std::string> error;  // refused: not one JSON value, or the shell has stopped
    bool queued = false;
    std::uint64_t ticket = 0;
  };
  Emission emit_when_room(std::string_view event, std::string payload_json,
                          std::function<void(bool queued)> admitted) const;
  // Takes back an event that still waits for room (an emitter that gave up): true when it was
  // still waiting, so it will never be delivered and `admitted` is never called.
  bool withdraw(std::uint64_t ticket) const;

  // The window with this label, while it is open.
  std::optional<Window> window(std::string_view label) const;

  // Application state reachable from every command. The first state registered for a type stays;
  // a later one of the same type is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_any(typeid(T), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Runs `fn` on the main thread, in posting order. False (and `fn` dropped) once the loop has ended.
  bool post(std::function<void()> fn) const;

  const AppConfig& config() const;

  // True on the thread that runs the main loop, where nothing may wait for the loop.
  bool on_main_thread() const;

 private:
  friend class Core;
  friend class Shell;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// One call of `bridge.invoke` from a page: the command name and the argument object exactly as
// the page sent them (an empty object when it sent none), the window it came from, and the
// application it belongs to.
struct Invocation {
  std::string command;
  nlohmann::ordered_json args;
  Window window;
  Responder responder;
  App app;
};

// Called on the main thread for every invocation of a name that is not one of the shell's own
// operations. Returns true when it took the invocation (it answers later, from any thread); on
// false the shell answers with its own error for an unknown command.
using InvokeHandler = std::function<bool(Invocation&)>;
// Runs once on the main thread, after the configured windows exist and before the loop starts.
using SetupHook = std::function<void(App&)>;

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the configured windows, runs the setup hook, then the main loop until the last window
  // has closed. Returns the exit status (0). Call once, on the thread that built the shell.
  int run();
  App app() const;

 private:
  friend class Builder;
  explicit Shell(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder(AppConfig config, const EmbeddedAssets& assets);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // On the main thread. Fails with a description when the window system cannot be reached
  // (no display, for instance).
  struct Built {
    std::unique_ptr<Shell> shell;
    std::string error;
  };
  Built build();

 private:
  AppConfig config_;
  const EmbeddedAssets& assets_;
  InvokeHandler handler_;
  SetupHook setup_;
};

}  // namespace shell
