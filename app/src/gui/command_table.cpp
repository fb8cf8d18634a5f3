#include "command_table.hpp"

#include "session.hpp"
#include "shell_handle.hpp"
#include "state.hpp"
#include "rt/task.hpp"

namespace quillon_gui {
namespace {

rt::Task<void> run_command(CommandFn command, shell::App app, shell::Window invoker, Json args,
                           shell::Responder responder) {
  auto state = app.state<AppState>();
  if (!state) {
    responder.reject("the application is not ready");
    co_return;
  }
  auto handle = make_app_handle(app);
  auto window = make_window(std::move(invoker), app);
  // A command that throws would leave the page's promise pending for ever; answer it instead.
  std::optional<CommandResult> result;
  std::string failure;
  try {
    result.emplace(co_await command(std::move(state), std::move(handle), std::move(args), std::move(window)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) {
    responder.reject(failure);
  } else if (result->ok()) {
    responder.resolve(result->value());
  } else {
    responder.reject(result->error().message());
  }
}

}  // namespace

CommandRoute route_command(std::string_view name) {
  if (CommandFn fn = find_async_command(name)) return {CommandRoute::task, fn};
  if (name == "get_version") return {CommandRoute::version, nullptr};
  return {};
}

shell::InvokeHandler make_invoke_handler(rt::Executor runtime) {
  return [runtime](shell::Invocation& inv) {
    auto route = route_command(inv.command);
    switch (route.kind) {
      case CommandRoute::version:
        inv.responder.resolve(Json(commands::get_version()));
        return true;
      case CommandRoute::task:
        rt::spawn(runtime, run_command(route.run, inv.app, inv.window, std::move(inv.args), inv.responder));
        return true;
      case CommandRoute::unknown:
        break;
    }
    return false;
  };
}

shell::SetupHook make_setup_hook(StartValues start, rt::Executor runtime) {
  return [start = std::move(start), runtime](shell::App& app) {
    auto state = std::make_shared<AppState>(runtime, start.settings, start.depth, start.ibkr_rows, start.luld_enabled);
    app.manage(std::move(state));
    if (auto symbol = auto_connect_symbol(start.symbol)) {
      rt::spawn(runtime, auto_connect(make_app_handle(app), app.state<AppState>(), std::move(*symbol)));
    }
  };
}

}  // namespace quillon_gui
