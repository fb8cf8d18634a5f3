#pragma once
// The two scripts behind `window.bridge`. The page's own world gets the bridge object; the
// message handler lives in an isolated world that the page cannot reach, and a relay there passes
// on only the requests of the top-level document itself. Both are injected into the top frame
// only, so a sub-frame (of whatever origin) finds neither.
#include <cstddef>
#include <string>
#include <string_view>

namespace shell::bridge {

inline constexpr std::string_view kHandlerName = "quillon";
inline constexpr std::string_view kWorldName = "quillon-bridge";

// Installs `window.bridge` and the hidden entry points that native code calls to settle a call
// and to deliver an event.
std::string page_world_script();

// Forwards the page's requests to the native handler, after checking that they were posted by the
// top-level window itself from `origin` ("quillon://localhost").
std::string isolated_world_script(std::string_view origin);

// What one trip to the page carries: events and answers in order, each dispatched on its own in
// the page (an event to its listeners with its own name and payload, an answer to its call). It is
// handed over as JSON text, the argument of one fixed function (kDeliverBody), so that the page
// parses data rather than compiling a new script for every trip. The arguments are JSON texts.
class Delivery {
 public:
  void add_event(std::string_view event_json, std::string_view payload_json);
  void add_answer(unsigned long long id, bool ok, std::string_view value_json);
  bool empty() const noexcept { return items_ == 0; }
  std::size_t size() const noexcept { return items_; }
  // The JSON array of the items; the delivery is empty again afterwards.
  std::string take();

 private:
  std::string text_;
  std::size_t items_ = 0;
};

// The body of the function that takes a delivery's text as its argument `items`.
inline constexpr std::string_view kDeliverBody = "window.__quillonBridge.deliver(JSON.parse(items));";
// The same as one script, for a text that the function's argument cannot carry.
std::string deliver_script(std::string_view items_json);

}  // namespace shell::bridge
