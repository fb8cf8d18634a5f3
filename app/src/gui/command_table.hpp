#pragma once
// The two pieces through which the window shell reaches the application: the invoke handler (the
// page's eleven commands by name) and the setup hook (the one state, and the auto-connect).
#include <string_view>

#include "commands.hpp"
#include "rt/runtime.hpp"
#include "shell/shell.hpp"
#include "start_values.hpp"

namespace quillon_gui {

// How a command name is answered: "get_version" at once in the handler, the ten others as tasks,
// anything else (another letter case included) not at all.
struct CommandRoute {
  enum Kind { version, task, unknown } kind = unknown;
  CommandFn run = nullptr;  // for `task`
};
CommandRoute route_command(std::string_view name);

// Never blocks: every command but "get_version" is handed to the runtime and answered from there.
shell::InvokeHandler make_invoke_handler(rt::Executor runtime);

// Creates and registers the application state and, when the start symbol leaves something after
// trimming, starts the auto-connect task.
shell::SetupHook make_setup_hook(StartValues start, rt::Executor runtime);

}  // namespace quillon_gui
