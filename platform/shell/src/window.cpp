// Building a window: its web view with the bridge scripts and the message handler, the GTK window
// around it, and the signals that tie both to the window's record until the window is destroyed.
#include <string>

#include "bridge_scripts.hpp"
#include "core.hpp"

namespace shell {
namespace {

std::string origin() { return std::string(kUrlScheme) + "://" + std::string(kAssetHost); }

// The icon's pixels as GTK takes them; nothing when the configuration carries none that fit.
void set_icon(GtkWindow* win, const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;
  }
  glib::Bytes bytes(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
  glib::Object<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                           icon.height, icon.width * 4));
  gtk_window_set_icon(win, pixbuf.get());
}

}  // namespace

void deliver(WindowRec& rec, std::string items_json, std::function<void()> done) {
  auto pending = std::make_unique<std::function<void()>>(std::move(done));
  // The outcome itself does not matter here, only that the page is done with the delivery.
  auto finished = [](GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> finish(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    glib::Object<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    glib::Error owned(error);
    if (*finish) (*finish)();
  };
  auto script_finished = [](GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> finish(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    glib::Object<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    glib::Error owned(error);
    if (*finish) (*finish)();
  };
  if (!g_utf8_validate(items_json.data(), static_cast<gssize>(items_json.size()), nullptr)) {
    // A GVariant text must be UTF-8; the shell writes only that, but a script carries anything.
    std::string script = bridge::deliver_script(items_json);
    webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, script_finished, pending.release());
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "items", g_variant_new_string(items_json.c_str()));
  // Ours, not floating: the call only reads it, and a floating reference would never be released.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(rec.view, bridge::kDeliverBody.data(),
                                                 static_cast<gssize>(bridge::kDeliverBody.size()), arguments,
                                                 nullptr, nullptr, nullptr, finished, pending.release());
  g_variant_unref(arguments);
}

std::optional<Window> Core::window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  if (!open_labels_.contains(label)) return std::nullopt;
  return Window(shared_from_this(), std::string(label));
}

void Core::window_op(const std::string& label, std::function<void(WindowRec&)> op, Done done) {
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

WindowRec* Core::find(std::string_view label) {
  for (auto& [id, rec] : windows_) {
    if (rec->config.label == label) return rec.get();
  }
  return nullptr;
}

WindowRec* Core::find(std::uint64_t id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The view holds its content manager and settings; the record keeps a borrowed pointer to the
// content manager, for disconnecting its signals.
WebKitWebView* Core::create_view(WindowRec& rec) {
  glib::Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto page_script = bridge::page_world_script();
  glib::UserScript page(webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), page.get());
  auto relay_script = bridge::isolated_world_script(origin());
  std::string world(bridge::kWorldName);
  glib::UserScript relay(webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                          nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), relay.get());
  std::string signal = "script-message-received::" + std::string(bridge::kHandlerName);
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(&Core::on_script_message), &rec);
  webkit_user_content_manager_register_script_message_handler_in_world(
      content.get(), std::string(bridge::kHandlerName).c_str(), world.c_str());

  glib::Object<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            nullptr));
  rec.content = content.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Core::on_decide_policy), &rec);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Core::on_web_process_terminated), &rec);
  return view;
}

void Core::create_window(const WindowConfig& wc) {
  auto rec = std::make_unique<WindowRec>();
  rec->id = next_window_id_++;
  rec->config = wc;
  rec->held = HeldEvents(config_.held_events);
  rec->core = this;
  rec->view = create_view(*rec);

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
  set_icon(win, config_.window_icon);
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

gboolean Core::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

void Core::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  logger()->warn("the page of window {} ended (reason {})", rec->config.label, static_cast<int>(reason));
  // What it had not run yet it never will: its emitters must not wait for it.
  rec->core->page_gone(rec->id);
}

void Core::on_window_destroy(GtkWidget*, gpointer data) {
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
  self->page_gone(id);
  if (self->windows_.empty()) gtk_main_quit();
}

void Core::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  try {
    rec->core->handle_message(*rec, result);
  } catch (const std::exception& e) {
    logger()->error("page message failed: {}", e.what());
  }
}

}  // namespace shell
