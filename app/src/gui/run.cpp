#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "command_table.hpp"
#include "embedded.hpp"
#include "keyring.hpp"
#include "log/log.hpp"
#include "quillon/config.hpp"
#include "rt/runtime.hpp"
#include "settings.hpp"
#include "shell/shell.hpp"
#include "start_values.hpp"

namespace quillon_gui {
namespace {

[[noreturn]] void print_and_exit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

// The auto-connect can deliver its first events before the page has registered its listeners.
// For the views that show only the latest state one event is enough; Time & Sales keeps as many
// prints as the page's list shows.
shell::AppConfig with_held_events(shell::AppConfig config) {
  config.held_events = {
      {"connection-status", 1}, {"depth-update", 1},  {"depth-status", 1},          {"company-info", 1},
      {"luld-update", 1},       {"trade-update", 200}, {"luld-connection-status", 1},
  };
  return config;
}

}  // namespace

void run(int argc, char** argv, shell::SetupHook also) {
  qlog::install_console();
  shell::forward_library_logs();

  auto outcome = quillon::Args::parse(argc, argv);
  if (auto* help = std::get_if<quillon::HelpRequest>(&outcome)) print_and_exit(help->text);
  if (auto* version = std::get_if<quillon::VersionRequest>(&outcome)) print_and_exit(version->text);
  // Any other parse error is silent and total: every option, the symbol included, takes its default.
  quillon::Args args = std::holds_alternative<quillon::Args>(outcome) ? std::get<quillon::Args>(outcome)
                                                                      : quillon::Args::defaults();

  SavedSettings saved = SavedSettings::load();
  std::optional<std::string> keyring_key = keyring_get();
  StartValues start = merge_start_values(args, saved, keyring_key);

  qlog::get("quillon_gui")->info("Starting Quillon GUI ({})", shell::kPackageName);

  rt::Runtime runtime;
  shell::SetupHook setup = make_setup_hook(std::move(start), runtime.executor());
  if (also) {
    setup = [own = std::move(setup), also = std::move(also)](shell::App& app) {
      own(app);
      also(app);
    };
  }
  auto built = shell::Builder(with_held_events(app_config()), page_assets())
                   .invoke_handler(make_invoke_handler(runtime.executor()))
                   .setup(std::move(setup))
                   .build();
  if (!built.shell) {
    runtime.shutdown();
    std::fprintf(stderr, "error while running the application: %s\n", built.error.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  int status = built.shell->run();
  // The tasks still running (feeds, pumps) end here, before the process does.
  runtime.shutdown();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace quillon_gui
