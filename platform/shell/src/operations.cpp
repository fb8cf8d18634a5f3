// What passes between a page and the native side: the page's messages (an invocation for the
// program's handler, or one of the shell's own operations, looked up in the table below and
// checked against the grants), the answers and events sent back, and the operations a program
// runs on a window (Window).
#include <algorithm>
#include <iterator>
#include <string>

#include "bridge_scripts.hpp"
#include "core.hpp"

namespace shell {
namespace {

using Json = Core::Json;

constexpr std::string_view kShellPrefix = "shell:";

struct OperationCall {
  const AppConfig& config;
  WindowRec& rec;
  GtkWindow* window;
  const Json& args;
  const Responder& responder;
};

// Runs the operation and answers it; false (and no answer) when the arguments do not fit it.
using OperationFn = bool (*)(const OperationCall&);

struct Operation {
  std::string_view name;
  OperationFn run;
};

// The argument of this name, if the arguments are an object that has it.
const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

bool listen(const OperationCall& c) {
  const Json* event_arg = arg(c.args, "event");
  if (!event_arg || !event_arg->is_string()) return false;
  auto event = event_arg->get<std::string>();
  c.rec.listened.insert(event);
  c.rec.ever_listened.insert(event);
  // Before the answer, so the page has them when its listen call resolves.
  std::string name = json_text(Json(event));
  bridge::Delivery held;
  for (const auto& payload : c.rec.held.release(event)) held.add_event(name, payload);
  if (!held.empty()) deliver(c.rec, held.take());
  c.responder.resolve(Json(nullptr));
  return true;
}

bool unlisten(const OperationCall& c) {
  const Json* event = arg(c.args, "event");
  if (!event || !event->is_string()) return false;
  c.rec.listened.erase(event->get<std::string>());
  c.responder.resolve(Json(nullptr));
  return true;
}

// Every operation a grant may name. Those of default_operations() are the ones a grant's
// "default" entry allows; each of the others needs a grant of its own.
constexpr Operation kOperations[] = {
    {"event.listen", &listen},
    {"event.unlisten", &unlisten},
    {"app.name",
     [](const OperationCall& c) {
       c.responder.resolve(Json(c.config.product_name));
       return true;
     }},
    {"app.version",
     [](const OperationCall& c) {
       c.responder.resolve(Json(c.config.version));
       return true;
     }},
    {"window.title",
     [](const OperationCall& c) {
       const char* title = gtk_window_get_title(c.window);
       c.responder.resolve(Json(title ? title : ""));
       return true;
     }},
    {"window.toggle_maximize",
     [](const OperationCall& c) {
       if (gtk_window_is_maximized(c.window)) {
         gtk_window_unmaximize(c.window);
       } else {
         gtk_window_maximize(c.window);
       }
       c.responder.resolve(Json(nullptr));
       return true;
     }},
    {"window.set_title",
     [](const OperationCall& c) {
       const Json* title = arg(c.args, "title");
       if (!title || !title->is_string()) return false;
       gtk_window_set_title(c.window, title->get<std::string>().c_str());
       c.responder.resolve(Json(nullptr));
       return true;
     }},
    {"window.set_always_on_top",
     [](const OperationCall& c) {
       const Json* enabled = arg(c.args, "enabled");
       if (!enabled || !enabled->is_boolean()) return false;
       gtk_window_set_keep_above(c.window, enabled->get<bool>());
       c.responder.resolve(Json(nullptr));
       return true;
     }},
    {"window.set_size",
     [](const OperationCall& c) {
       const Json* width = arg(c.args, "width");
       const Json* height = arg(c.args, "height");
       if (!width || !width->is_number_unsigned() || !height || !height->is_number_unsigned()) return false;
       auto side = [](const Json& n) {
         return static_cast<gint>(std::min<std::uint64_t>(n.get<std::uint64_t>(), 65535));
       };
       gtk_window_resize(c.window, side(*width), side(*height));
       c.responder.resolve(Json(nullptr));
       return true;
     }},
    {"window.close",
     [](const OperationCall& c) {
       c.responder.resolve(Json(nullptr));
       gtk_window_close(c.window);
       return true;
     }},
};

const Operation* find_operation(std::string_view name) {
  auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                         [&](const Operation& o) { return o.name == name; });
  return it == std::end(kOperations) ? nullptr : &*it;
}

Evaluated finish_evaluation(WebKitWebView* view, GAsyncResult* result) {
  GError* raw_error = nullptr;
  glib::Object<JSCValue> value(webkit_web_view_evaluate_javascript_finish(view, result, &raw_error));
  glib::Error error(raw_error);
  if (!value) return {false, error ? error->message : "the script failed"};
  glib::Text json(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
  return {true, json ? json.get() : "null"};
}

}  // namespace

// ---- from the page ----

void Core::handle_message(WindowRec& rec, WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  glib::Text raw(jsc_value_to_string(value));
  Json msg = Json::parse(raw ? raw.get() : "", nullptr, false);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("cmd") ||
      !msg["cmd"].is_string()) {
    logger()->debug("malformed page message dropped");
    return;
  }
  auto state = std::make_shared<Responder::State>();
  state->core = weak_from_this();
  state->window_id = rec.id;
  state->call_id = msg["id"].get<unsigned long long>();
  Responder responder(state);
  std::string cmd = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();

  if (cmd.starts_with(kShellPrefix)) {
    shell_operation(rec, cmd.substr(kShellPrefix.size()), args, responder);
    return;
  }
  Invocation invocation{cmd, std::move(args), Window(shared_from_this(), rec.config.label), responder,
                        App(shared_from_this())};
  bool taken = false;
  if (handler_) {
    try {
      taken = handler_(invocation);
    } catch (const std::exception& e) {
      responder.reject(e.what());
      return;
    }
  }
  if (!taken && !responder.answered()) responder.reject("command " + cmd + " not found");
}

void Core::shell_operation(WindowRec& rec, const std::string& op, const Json& args, const Responder& responder) {
  const Operation* operation = find_operation(op);
  if (!operation) {
    responder.reject("unknown shell operation " + op);
    return;
  }
  if (!is_granted(config_, rec.config.label, op)) {
    responder.reject("shell operation " + op + " is not allowed for window " + rec.config.label);
    return;
  }
  if (!operation->run({config_, rec, GTK_WINDOW(rec.window), args, responder})) {
    responder.reject("invalid arguments for shell operation " + op);
  }
}

// ---- back to the page ----

void Core::settle(std::uint64_t window_id, unsigned long long call_id, bool ok, std::string value_json) {
  if (page_.push_answer(window_id, call_id, ok, std::move(value_json)).drain) schedule_page_drain();
}

std::optional<std::string> Core::emit(std::string_view event, std::string payload_json) {
  if (!Json::accept(payload_json)) return "the payload of event " + std::string(event) + " is not one JSON value";
  auto offer = page_.push_event(std::string(event), std::move(payload_json));
  if (offer.stopped) return std::string("the window shell has stopped");
  if (offer.drain) schedule_page_drain();
  return std::nullopt;
}

App::Emission Core::emit_when_room(std::string_view event, std::string payload_json,
                                   std::function<void(bool)> admitted) {
  App::Emission out;
  if (!Json::accept(payload_json)) {
    out.error = "the payload of event " + std::string(event) + " is not one JSON value";
    return out;
  }
  auto offer = page_.offer(std::string(event), std::move(payload_json), std::move(admitted));
  if (offer.stopped) {
    out.error = "the window shell has stopped";
    return out;
  }
  if (offer.drain) schedule_page_drain();
  out.queued = offer.queued;
  out.ticket = offer.ticket;
  return out;
}

void Core::run_admitted(std::vector<PageQueue::Admitted> admitted, bool queued) {
  for (auto& a : admitted) {
    if (!a) continue;
    try {
      a(queued);
    } catch (const std::exception& e) {
      logger()->error("an emitter's wake-up failed: {}", e.what());
    }
  }
}

void Core::schedule_page_drain() {
  // Through the one hop onto the main thread; once the loop has ended the queue is stopped too.
  post([self = shared_from_this()] { self->drain_page(); });
}

// A batch a drain: every window with a listener gets it in as few scripts as the order allows,
// and the batch's room is given back once each page has run its part. An answer ends a script,
// so that what the page does when the call settles (its promise's reactions) runs before the
// events that followed the answer, as it would with a script per answer.
void Core::drain_page() {
  PageQueue::Batch batch = page_.take_batch();
  if (batch.items.empty()) return;
  std::map<std::uint64_t, std::vector<std::string>> scripts;
  std::map<std::uint64_t, bridge::Delivery> open;
  std::string last_name, name;  // the event's name, and as JSON once a listener wants it
  for (auto& item : batch.items) {
    if (item.kind == PageItem::Kind::answer) {
      if (!windows_.contains(item.window)) continue;
      auto& d = open[item.window];
      d.add_answer(item.call, item.ok, item.json);
      scripts[item.window].push_back(d.take());
      continue;
    }
    if (item.name != last_name) {
      last_name = item.name;
      name.clear();
    }
    for (auto& [id, rec] : windows_) {
      if (!rec->listened.contains(item.name)) {
        if (!rec->ever_listened.contains(item.name)) rec->held.hold(item.name, item.json);
        continue;
      }
      if (name.empty()) name = json_text(Json(item.name));
      open[id].add_event(name, item.json);
    }
  }
  for (auto& [id, d] : open) {
    if (!d.empty()) scripts[id].push_back(d.take());
  }

  if (batch.more) schedule_page_drain();
  const std::uint64_t number = next_batch_++;
  auto& parts = batches_out_[number];
  for (auto& [id, list] : scripts) {
    WindowRec* rec = find(id);
    if (!rec) continue;
    parts[id] += static_cast<int>(list.size());
    for (auto& script : list) {
      deliver(*rec, std::move(script), [weak = weak_from_this(), number, id] {
        if (auto self = weak.lock()) self->page_part_done(number, id);
      });
    }
  }
  finish_page_batches();
}

void Core::page_part_done(std::uint64_t batch, std::uint64_t window_id) {
  auto b = batches_out_.find(batch);
  if (b == batches_out_.end()) return;
  if (auto it = b->second.find(window_id); it != b->second.end() && --it->second <= 0) b->second.erase(it);
  finish_page_batches();
}

void Core::page_gone(std::uint64_t window_id) {
  for (auto& [number, parts] : batches_out_) parts.erase(window_id);
  finish_page_batches();
}

// The queue gives room back oldest batch first, so a batch that is done waits for those before it.
void Core::finish_page_batches() {
  while (!batches_out_.empty() && batches_out_.begin()->second.empty()) {
    batches_out_.erase(batches_out_.begin());
    auto finished = page_.finish_batch();
    if (finished.drain) schedule_page_drain();
    run_admitted(std::move(finished.admitted), true);
  }
}

void Responder::resolve_json(std::string json_text) const {
  if (!Core::Json::accept(json_text)) {
    reject("the command's result is not one JSON value");
    return;
  }
  if (state_->answered.exchange(true)) return;
  if (auto core = state_->core.lock()) core->settle(state_->window_id, state_->call_id, true, std::move(json_text));
}

void Responder::reject(std::string error) const {
  if (state_->answered.exchange(true)) return;
  if (auto core = state_->core.lock()) core->settle(state_->window_id, state_->call_id, false, json_text(Json(error)));
}

bool Responder::answered() const noexcept { return state_->answered.load(); }

// ---- from the program ----

void Window::set_title(std::string title, Done done) const {
  core_->window_op(
      label_, [title = std::move(title)](WindowRec& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); },
      std::move(done));
}

void Window::set_always_on_top(bool enabled, Done done) const {
  core_->window_op(
      label_, [enabled](WindowRec& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), enabled); }, std::move(done));
}

void Window::close(Done done) const {
  core_->window_op(label_, [](WindowRec& w) { gtk_window_close(GTK_WINDOW(w.window)); }, std::move(done));
}

void Window::evaluate(std::string script, EvaluateDone done) const {
  auto run = [script = std::move(script), done](WindowRec& w) {
    auto pending = std::make_unique<EvaluateDone>(done);
    webkit_web_view_evaluate_javascript(
        w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<EvaluateDone> finish(static_cast<EvaluateDone*>(data));
          Evaluated outcome = finish_evaluation(WEBKIT_WEB_VIEW(view), result);
          if (*finish) (*finish)(std::move(outcome));
        },
        pending.release());
  };
  // Once the script has started, its own callback answers; only a window that is gone answers here.
  core_->window_op(label_, std::move(run), [done](std::optional<std::string> error) {
    if (error && done) done({false, *error});
  });
}

}  // namespace shell
