// The public face of the shell (App, Shell, Builder) over its core, and the application's managed
// state. The core's own work lives in the files that core.hpp lists.
#include "shell/shell.hpp"

#include "core.hpp"

namespace shell {

Core::Core(AppConfig config, const EmbeddedAssets& assets, InvokeHandler handler, SetupHook setup)
    : config_(std::move(config)),
      assets_(assets),
      handler_(std::move(handler)),
      setup_(std::move(setup)),
      page_(config_.page_queue) {}

bool Core::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> Core::state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// ---- App ----

std::optional<std::string> App::emit(std::string_view event, std::string payload_json) const {
  return core_->emit(event, std::move(payload_json));
}
App::Emission App::emit_when_room(std::string_view event, std::string payload_json,
                                  std::function<void(bool queued)> admitted) const {
  return core_->emit_when_room(event, std::move(payload_json), std::move(admitted));
}
bool App::withdraw(std::uint64_t ticket) const { return core_->withdraw(ticket); }
std::optional<Window> App::window(std::string_view label) const { return core_->window(label); }
bool App::post(std::function<void()> fn) const { return core_->post(std::move(fn)); }
const AppConfig& App::config() const { return core_->config(); }
bool App::on_main_thread() const { return core_->on_main_thread(); }
bool App::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  return core_->manage(type, std::move(state));
}
std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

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
