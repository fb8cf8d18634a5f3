#pragma once
// The window shell as the session code sees it. The real shell (GTK + WebKitGTK) implements these
// interfaces; tests use a recording fake, so that sessions, pumps and commands run without a display.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "quillon/error.hpp"
#include "rt/runtime.hpp"

namespace quillon_gui {

// Every payload and command result keeps its keys in field order, which a sorted map would lose.
using Json = nlohmann::ordered_json;

// One native window. Every operation may be called from any thread: the shell carries it out on
// the GUI thread and answers with its outcome. Once the GUI loop has ended they fail rather than
// wait, so a task on the runtime can never hang on a window that is gone.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual quillon::Status set_title(const std::string& title) = 0;
  virtual quillon::Status set_always_on_top(bool enabled) = 0;
  virtual quillon::Status close() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers a named event to every listener of that name in the page. `payload_json` is one
  // compact JSON value, written by the emitter. Callable from any thread, never blocks on the
  // GUI thread. Every emitter in the session code ignores the outcome.
  virtual quillon::Status emit(std::string_view event, std::string payload_json) = 0;

  // The same delivery for a task that can wait: when the events waiting for the page have no room
  // left, it waits until the page has caught up, so that a page that runs behind holds its
  // emitters (and through their channels the feed) back instead of letting events pile up. The
  // wait ends when the task is aborted; the event is then not delivered. Every pump emits this way.
  virtual rt::Task<quillon::Status> emit_when_room(std::string_view event, std::string payload_json) {
    co_return emit(event, std::move(payload_json));
  }

  // The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Text that is not valid UTF-8 is replaced rather than failing the emission.
  quillon::Status emit_json(std::string_view event, const Json& payload) {
    return emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
};

// The label of the one window the application opens.
inline constexpr std::string_view kMainWindow = "main";

}  // namespace quillon_gui
