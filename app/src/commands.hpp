#pragma once
// The page's commands. Each asynchronous command takes the shared state, the app handle, the page's
// argument object (camel-case keys; null when the page sent none) and the window that invoked it
// (null when the shell cannot tell). An argument that is missing or of the wrong JSON type fails
// the command before any of its steps runs. Setters answer null; a failure's message() is the text
// the page receives.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "quillon/error.hpp"
#include "rt/runtime.hpp"
#include "version.hpp"

namespace quillon_gui {

struct AppState;

using CommandResult = quillon::Result<Json>;
using CommandFn = rt::Task<CommandResult> (*)(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                              Json args, std::shared_ptr<Window> invoker);

namespace commands {

// {"symbol": text, "depth": unsigned}
rt::Task<CommandResult> connect(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                std::shared_ptr<Window> invoker);
// Waits for a connect sequence under way, so that once it answers nothing of any session runs.
rt::Task<CommandResult> disconnect(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                   std::shared_ptr<Window> invoker);
// {"depth": unsigned}
rt::Task<CommandResult> set_depth(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                  std::shared_ptr<Window> invoker);
// {"visible": bool}
rt::Task<CommandResult> set_stats_visible(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                          Json args, std::shared_ptr<Window> invoker);
// {"enabled": bool}; acts on the invoking window.
rt::Task<CommandResult> set_always_on_top(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                          Json args, std::shared_ptr<Window> invoker);
// {"enabled": bool}
rt::Task<CommandResult> set_luld_enabled(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                         Json args, std::shared_ptr<Window> invoker);
rt::Task<CommandResult> get_state(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                  std::shared_ptr<Window> invoker);
rt::Task<CommandResult> get_settings(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                     std::shared_ptr<Window> invoker);
// {"remote", "apiKey", "protocol", "quicUrl", "tunnelQuicUrl", "tunnelIbkrHost": text}
rt::Task<CommandResult> save_settings(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                      std::shared_ptr<Window> invoker);
// Acts on the invoking window.
rt::Task<CommandResult> close_window(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                     std::shared_ptr<Window> invoker);

// Answered at once, in every state: "0.9.114 (<build id>)".
std::string get_version();

}  // namespace commands

struct AsyncCommand {
  std::string_view name;
  CommandFn run;
};
// The ten commands that run as tasks, in table order ("get_version" is answered by the table itself).
extern const std::array<AsyncCommand, 10> kAsyncCommands;
// Exact, case-sensitive match; null for any other name.
CommandFn find_async_command(std::string_view name);

}  // namespace quillon_gui
