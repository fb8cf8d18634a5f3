#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "bridge_scripts.hpp"
#include "log/log.hpp"

namespace shell {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kShellPrefix = "shell:";

// Operations the shell knows besides the default set; each needs a grant of its own.
constexpr std::array<std::string_view, 4> kExtraOperations{
    "window.set_title", "window.set_always_on_top", "window.close", "window.set_size",
};

bool is_known_operation(std::string_view op) {
  for (auto d : default_operations()) {
    if (d == op) return true;
  }
  for (auto e : kExtraOperations) {
    if (e == op) return true;
  }
  return false;
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

auto logger() { return qlog::get("quillon::shell"); }

}  // namespace

struct WindowRec {
  std::uint64_t id = 0;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::set<std::string, std::less<>> listened;
  // Names this page has listened to at some time: only events of other names wait for it, so an
  // event the page has stopped listening to is dropped as before.
  std::set<std::string, std::less<>> ever_listened;
  HeldEvents held;
  Core* core = nullptr;
};

struct Responder::State {
  std::weak_ptr<Core> core;
  std::uint64_t window_id = 0;
  unsigned long long call_id = 0;
  std::atomic<bool> answered{false};
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(AppConfig config, const EmbeddedAssets& assets, InvokeHandler handler, SetupHook setup)
      : config_(std::move(config)), assets_(assets), handler_(std::move(handler)), setup_(std::move(setup)) {}

  ~Core() {
    if (context_) g_object_unref(context_);
  }

  const AppConfig& config() const { return config_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void init_web_context() {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, std::string(url_scheme).c_str(), &Core::on_scheme_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(url_scheme).c_str());
  }

  // ---- the one hop onto the main thread ----

  bool post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      // The source holds the core alive, so a drain never outlives what it runs against.
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Core::on_drain, new std::shared_ptr<Core>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
    }
    return true;
  }

  // ---- managed state ----

  bool manage(std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(type, std::move(state)).second;
  }

  std::shared_ptr<void> state(std::type_index type) {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }

  // ---- windows ----

  std::optional<Window> window(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    if (!open_labels_.contains(label)) return std::nullopt;
    return Window(shared_from_this(), std::string(label));
  }

  void window_op(const std::string& label, std::function<void(WindowRec&)> op, Done done) {
    auto run = [self = shared_from_this(), label, op = std::move(op), done]() {
      WindowRec* rec = self->find(label);
      if (!rec) {
        if (done) done("the window \"" + label + "\" is not open");
        return;
      }
      op(*rec);
      if (done) done(std::nullopt);
    };
    if (!post(run) && done) done("the window shell has stopped");
  }

  // ---- answers and events ----

  void settle(std::uint64_t window_id, unsigned long long call_id, bool ok, std::string value_json) {
    post([self = shared_from_this(), window_id, call_id, ok, value_json = std::move(value_json)]() {
      if (WindowRec* rec = self->find(window_id)) {
        self->evaluate(*rec, bridge::settle_call(call_id, ok, value_json));
      }
    });
  }

  std::optional<std::string> emit(std::string_view event, std::string payload_json) {
    if (!Json::accept(payload_json)) return "the payload of event " + std::string(event) + " is not one JSON value";
    bool posted = post([self = shared_from_this(), event = std::string(event), payload = std::move(payload_json)]() {
      std::string script;
      for (auto& [id, rec] : self->windows_) {
        if (!rec->listened.contains(event)) {
          if (!rec->ever_listened.contains(event)) rec->held.hold(event, payload);
          continue;
        }
        if (script.empty()) script = bridge::deliver_event(json_text(Json(event)), payload);
        self->evaluate(*rec, script);
      }
    });
    if (!posted) return std::string("the window shell has stopped");
    return std::nullopt;
  }

  // ---- run ----

  int run() {
    for (const auto& wc : config_.windows) create_window(wc);
    if (setup_) {
      App app(shared_from_this());
      try {
        setup_(app);
      } catch (const std::exception& e) {
        logger()->error("setup failed: {}", e.what());
      }
    }
    if (!windows_.empty()) gtk_main();

    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(queue_mutex_);
      ended_ = true;
      rest.swap(queue_);
    }
    // Whatever was posted before the end still runs, so that every window operation gets its
    // answer (the windows are gone by now).
    for (auto& fn : rest) fn();
    return 0;
  }

 private:
  WindowRec* find(std::string_view label) {
    for (auto& [id, rec] : windows_) {
      if (rec->config.label == label) return rec.get();
    }
    return nullptr;
  }

  WindowRec* find(std::uint64_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void evaluate(WindowRec& rec, const std::string& script) {
    webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static std::string origin() { return std::string(url_scheme) + "://" + std::string(asset_host); }

  void create_window(const WindowConfig& wc) {
    auto rec = std::make_unique<WindowRec>();
    rec->id = next_window_id_++;
    rec->config = wc;
    rec->held = HeldEvents(config_.held_events);
    rec->core = this;

    auto* content = webkit_user_content_manager_new();
    auto page_script = bridge::page_world_script();
    auto* s1 = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s1);
    webkit_user_script_unref(s1);
    auto relay_script = bridge::isolated_world_script(origin());
    std::string world(bridge::world_name);
    auto* s2 = webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr,
                                                nullptr);
    webkit_user_content_manager_add_script(content, s2);
    webkit_user_script_unref(s2);
    std::string signal = "script-message-received::" + std::string(bridge::handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Core::on_script_message), rec.get());
    webkit_user_content_manager_register_script_message_handler_in_world(
        content, std::string(bridge::handler_name).c_str(), world.c_str());

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content, "settings", settings, nullptr));
    rec->content = content;  // the view holds it from here on
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(rec->view, "decide-policy", G_CALLBACK(&Core::on_decide_policy), rec.get());
    g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(&Core::on_web_process_terminated), rec.get());

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* win = GTK_WINDOW(rec->window);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorations);
    gtk_window_set_keep_above(win, wc.always_on_top);
    if (wc.min_width > 0 || wc.min_height > 0) {
      // The minimum is the web view's, so it bounds the inner size whatever the decorations.
      gtk_widget_set_size_request(GTK_WIDGET(rec->view), wc.min_width, wc.min_height);
    }
    const auto& icon = config_.window_icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(win, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
    g_signal_connect(rec->window, "destroy", G_CALLBACK(&Core::on_window_destroy), rec.get());

    webkit_web_view_load_uri(rec->view, page_url(wc.page).c_str());
    if (wc.visible) gtk_widget_show_all(rec->window);

    {
      std::lock_guard lock(labels_mutex_);
      open_labels_.insert(wc.label);
    }
    windows_.emplace(rec->id, std::move(rec));
  }

  // ---- GLib callbacks (main thread) ----

  static gboolean on_drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<Core>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mutex_);
      batch.swap(self->queue_);
      self->drain_scheduled_ = false;
    }
    for (auto& fn : batch) {
      try {
        fn();
      } catch (const std::exception& e) {
        logger()->error("main-thread task failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedFile> served;
    if (auto loc = parse_asset_url(uri ? uri : "")) {
      served = serve(self->assets_, self->config_.csp, loc->host, loc->path);
    }
    if (!served) {
      logger()->debug("not served: {}", uri ? uri : "");
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto size = served->body.size();
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes =
        g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string content_type = served->mime;
    if (content_type.starts_with("text/") || content_type == "application/json") content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    if (served->csp) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_embedded_page(rec->core->assets_, uri)) {
      webkit_policy_decision_use(decision);
    } else {
      logger()->debug("navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    logger()->warn("the page of window {} ended (reason {})", rec->config.label, static_cast<int>(reason));
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    Core* self = rec->core;
    {
      std::lock_guard lock(self->labels_mutex_);
      self->open_labels_.erase(rec->config.label);
    }
    // Nothing of this window may call back into a record that is about to go.
    g_signal_handlers_disconnect_by_data(rec->content, rec);
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    auto id = rec->id;
    self->windows_.erase(id);  // rec is gone from here on
    if (self->windows_.empty()) gtk_main_quit();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    try {
      rec->core->handle_message(*rec, result);
    } catch (const std::exception& e) {
      logger()->error("page message failed: {}", e.what());
    }
  }

  void handle_message(WindowRec& rec, WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    Json msg = Json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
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

  void shell_operation(WindowRec& rec, const std::string& op, const Json& args, const Responder& responder) {
    if (!is_known_operation(op)) {
      responder.reject("unknown shell operation " + op);
      return;
    }
    if (!is_granted(config_, rec.config.label, op)) {
      responder.reject("shell operation " + op + " is not allowed for window " + rec.config.label);
      return;
    }
    auto* win = GTK_WINDOW(rec.window);
    auto bad_args = [&] { responder.reject("invalid arguments for shell operation " + op); };
    if (op == "event.listen" || op == "event.unlisten") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return bad_args();
      auto event = args["event"].get<std::string>();
      if (op == "event.listen") {
        rec.listened.insert(event);
        rec.ever_listened.insert(event);
        // Before the answer, so the page has them when its listen call resolves.
        std::string name = json_text(Json(event));
        for (const auto& payload : rec.held.release(event)) evaluate(rec, bridge::deliver_event(name, payload));
      } else {
        rec.listened.erase(event);
      }
      responder.resolve(Json(nullptr));
    } else if (op == "app.name") {
      responder.resolve(Json(config_.product_name));
    } else if (op == "app.version") {
      responder.resolve(Json(config_.version));
    } else if (op == "window.title") {
      const char* title = gtk_window_get_title(win);
      responder.resolve(Json(title ? title : ""));
    } else if (op == "window.toggle_maximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      responder.resolve(Json(nullptr));
    } else if (op == "window.set_title") {
      if (!args.is_object() || !args.contains("title") || !args["title"].is_string()) return bad_args();
      gtk_window_set_title(win, args["title"].get<std::string>().c_str());
      responder.resolve(Json(nullptr));
    } else if (op == "window.set_always_on_top") {
      if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean()) return bad_args();
      gtk_window_set_keep_above(win, args["enabled"].get<bool>());
      responder.resolve(Json(nullptr));
    } else if (op == "window.set_size") {
      if (!args.is_object() || !args.contains("width") || !args["width"].is_number_unsigned() ||
          !args.contains("height") || !args["height"].is_number_unsigned()) {
        return bad_args();
      }
      gtk_window_resize(win, static_cast<gint>(std::min<std::uint64_t>(args["width"].get<std::uint64_t>(), 65535)),
                        static_cast<gint>(std::min<std::uint64_t>(args["height"].get<std::uint64_t>(), 65535)));
      responder.resolve(Json(nullptr));
    } else if (op == "window.close") {
      responder.resolve(Json(nullptr));
      gtk_window_close(win);
    }
  }

  AppConfig config_;
  const EmbeddedAssets& assets_;
  InvokeHandler handler_;
  SetupHook setup_;
  WebKitWebContext* context_ = nullptr;
  std::thread::id main_thread_ = std::this_thread::get_id();  // the core is made by the builder, there

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;

  std::map<std::uint64_t, std::unique_ptr<WindowRec>> windows_;  // main thread only
  std::uint64_t next_window_id_ = 1;
  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> open_labels_;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  friend class Builder;
  friend class App;
  friend class Responder;
};

// ---- Window ----

void Window::set_title(std::string title, Done done) const {
  core_->window_op(
      label_, [title = std::move(title)](WindowRec& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); },
      std::move(done));
}

void Window::set_always_on_top(bool enabled, Done done) const {
  core_->window_op(
      label_, [enabled](WindowRec& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), enabled); }, std::move(done));
}

void Window::evaluate(std::string script, EvaluateDone done) const {
  auto run = [script = std::move(script), done](WindowRec& w) {
    auto* pending = new EvaluateDone(done);
    webkit_web_view_evaluate_javascript(
        w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<EvaluateDone> finish(static_cast<EvaluateDone*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          Evaluated outcome;
          if (!value) {
            outcome.text = error ? error->message : "the script failed";
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            outcome.ok = true;
            outcome.text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          if (*finish) (*finish)(std::move(outcome));
        },
        pending);
  };
  // Once the script has started, its own callback answers; only a window that is gone answers here.
  core_->window_op(label_, std::move(run), [done](std::optional<std::string> error) {
    if (error && done) done({false, *error});
  });
}

void Window::close(Done done) const {
  core_->window_op(label_, [](WindowRec& w) { gtk_window_close(GTK_WINDOW(w.window)); }, std::move(done));
}

// ---- Responder ----

void Responder::resolve_json(std::string json_text) const {
  if (!Json::accept(json_text)) {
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

// ---- App ----

std::optional<std::string> App::emit(std::string_view event, std::string payload_json) const {
  return core_->emit(event, std::move(payload_json));
}
std::optional<Window> App::window(std::string_view label) const { return core_->window(label); }
bool App::post(std::function<void()> fn) const { return core_->post(std::move(fn)); }
const AppConfig& App::config() const { return core_->config(); }
bool App::on_main_thread() const { return core_->on_main_thread(); }
bool App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  return core_->manage(type, std::move(state));
}
std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

// ---- library logs ----

namespace {

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    auto* value = static_cast<const char*>(fields[i].value);
    std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                 : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = text;
    if (key == "GLIB_DOMAIN" && !text.empty()) domain = text;
  }
  spdlog::level::level_enum to;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    to = spdlog::level::err;
  } else if (level & G_LOG_LEVEL_WARNING) {
    to = spdlog::level::warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    to = spdlog::level::info;
  } else {
    return G_LOG_WRITER_HANDLED;  // debug: below the console's level
  }
  qlog::get(domain)->log(to, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_library_logs() { g_log_set_writer_func(&write_glib_log, nullptr, nullptr); }

// ---- Shell and Builder ----

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Shell::~Shell() = default;
int Shell::run() { return core_->run(); }
App Shell::app() const { return App(core_); }

Builder::Builder(AppConfig config, const EmbeddedAssets& assets) : config_(std::move(config)), assets_(assets) {}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder::Built Builder::build() {
  if (!config_.identifier.empty()) g_set_prgname(config_.identifier.c_str());
  if (!config_.product_name.empty()) g_set_application_name(config_.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    std::string where;
    if (display && *display) where = std::string(" ") + display;
    else if (wayland && *wayland) where = std::string(" ") + wayland;
    else where = " (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return {nullptr, "cannot open the display" + where};
  }
  auto core = std::make_shared<Core>(std::move(config_), assets_, std::move(handler_), std::move(setup_));
  core->init_web_context();
  return {std::unique_ptr<Shell>(new Shell(std::move(core))), {}};
}

}  // namespace shell
