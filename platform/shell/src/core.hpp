#pragma once
// What stands behind App, Window and Responder: the open windows, the queue onto the main thread,
// the application's managed state. Its work is spread over files by purpose:
//   shell.cpp         App, Shell and Builder; the managed state
//   main_thread.cpp   the hop onto the main thread and the main loop
//   window.cpp        building a window and its web view; the window's signals
//   page_scheme.cpp   the web context and the URL scheme that serves the embedded page files
//   operations.cpp    page messages (invocations, the table of the shell's own operations), the
//                     answers and events back (Responder, emit), Window's operations
//   library_logs.cpp  GLib's log records into ours
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "glib_ptr.hpp"
#include "log/log.hpp"
#include "shell/shell.hpp"

namespace shell {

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
  using Json = nlohmann::ordered_json;

  Core(AppConfig config, const EmbeddedAssets& assets, InvokeHandler handler, SetupHook setup);

  const AppConfig& config() const { return config_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // page_scheme.cpp
  void init_web_context();

  // main_thread.cpp
  bool post(std::function<void()> fn);
  int run();

  // shell.cpp
  bool manage(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state(std::type_index type);

  // window.cpp
  std::optional<Window> window(std::string_view label);
  // Runs `op` on the main thread against the window, if it is still open; `done` hears which.
  void window_op(const std::string& label, std::function<void(WindowRec&)> op, Done done);

  // operations.cpp
  void settle(std::uint64_t window_id, unsigned long long call_id, bool ok, std::string value_json);
  std::optional<std::string> emit(std::string_view event, std::string payload_json);
  App::Emission emit_when_room(std::string_view event, std::string payload_json,
                               std::function<void(bool)> admitted);
  bool withdraw(std::uint64_t ticket) { return page_.withdraw(ticket); }

 private:
  // window.cpp (main thread)
  void create_window(const WindowConfig& wc);
  WebKitWebView* create_view(WindowRec& rec);
  WindowRec* find(std::string_view label);
  WindowRec* find(std::uint64_t id);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

  // main_thread.cpp
  static gboolean on_drain(gpointer data);

  // page_scheme.cpp
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // operations.cpp: the page queue's trips to the pages
  void schedule_page_drain();
  void drain_page();                                       // main thread
  void page_part_done(std::uint64_t batch, std::uint64_t window_id);  // main thread
  void page_gone(std::uint64_t window_id);                 // main thread
  void finish_page_batches();                              // main thread
  static void run_admitted(std::vector<PageQueue::Admitted> admitted, bool queued);

  // operations.cpp (main thread)
  void handle_message(WindowRec& rec, WebKitJavascriptResult* result);
  void shell_operation(WindowRec& rec, const std::string& op, const Json& args, const Responder& responder);

  AppConfig config_;
  const EmbeddedAssets& assets_;
  InvokeHandler handler_;
  SetupHook setup_;
  std::thread::id main_thread_ = std::this_thread::get_id();  // the core is made by the builder, there

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;

  std::map<std::uint64_t, std::unique_ptr<WindowRec>> windows_;  // main thread only
  std::uint64_t next_window_id_ = 1;
  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> open_labels_;

  // Events and answers on their way to the pages. The batches out to them now (main thread), by
  // number, oldest first: per window, the scripts each still has to run there.
  PageQueue page_;
  std::uint64_t next_batch_ = 1;
  std::map<std::uint64_t, std::map<std::uint64_t, int>> batches_out_;

  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  // Last, so that it is released first when the core goes.
  glib::Object<WebKitWebContext> context_;
};

// Hands the page a delivery (bridge::Delivery's text); `done`, if any, is called on the main thread
// once the page has run it (or failed to).
void deliver(WindowRec& rec, std::string items_json, std::function<void()> done = {});

// The JSON text of a value, with bad UTF-8 replaced rather than thrown on.
inline auto logger() { return qlog::get("quillon::shell"); }

inline std::string json_text(const Core::Json& value) {
  return value.dump(-1, ' ', false, Core::Json::error_handler_t::replace);
}

}  // namespace shell
