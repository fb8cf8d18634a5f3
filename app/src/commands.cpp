#include "commands.hpp"

#include <algorithm>
#include <cstdint>

#include "keyring.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "unicode_text.hpp"

namespace quillon_gui {
namespace {

using quillon::Error;

constexpr std::uint64_t kMinDepth = 10;

// The page's arguments, checked before a command runs its first step.
class Args {
 public:
  Args(const Json& args, std::string_view command) : args_(args), command_(command) {}

  quillon::Result<std::string> text(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return invalid(key, "a string");
    return v->get<std::string>();
  }
  quillon::Result<std::uint64_t> unsigned_integer(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    // A negative, fractional or out-of-range number is refused, not clamped.
    bool negative = v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    if (!v->is_number_integer() || negative) return invalid(key, "a non-negative integer");
    return v->get<std::uint64_t>();
  }
  quillon::Result<bool> boolean(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_boolean()) return invalid(key, "a boolean");
    return v->get<bool>();
  }

 private:
  const Json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Error missing(const char* key) const {
    return Error("command " + std::string(command_) + " missing required key " + key);
  }
  Error invalid(const char* key, const char* expected) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: expected " +
                 expected);
  }

  const Json& args_;
  std::string_view command_;
};

template <class T>
rt::Task<T> read_field(rt::Mutex<T>& field) {
  auto g = co_await field.lock();
  co_return *g;
}

template <class T>
rt::Task<void> write_field(rt::Mutex<T>& field, T value) {
  auto g = co_await field.lock();
  *g = std::move(value);
}

CommandResult null_result() { return Json(nullptr); }

CommandResult failed(const quillon::Error& e) { return Error(e.message()); }

}  // namespace

namespace commands {

rt::Task<CommandResult> connect(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                std::shared_ptr<Window>) {
  Args a(args, "connect");
  auto symbol_arg = a.text("symbol");
  if (!symbol_arg) co_return failed(symbol_arg.error());
  auto depth_arg = a.unsigned_integer("depth");
  if (!depth_arg) co_return failed(depth_arg.error());

  std::string symbol = to_upper(trim(*symbol_arg));
  if (symbol.empty()) co_return Error("Symbol cannot be empty");
  co_await write_field(state->depth, std::max(*depth_arg, kMinDepth));

  quillon::Status st = co_await connect_inner(app, state, std::move(symbol));
  if (!st) co_return failed(st.error());
  co_return null_result();
}

rt::Task<CommandResult> disconnect(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json,
                                   std::shared_ptr<Window>) {
  // Every connect asked for before this is stopped: the one under way (through the tunnel it may
  // be waiting on the broker for a long time) is told so on its watch and gives up at once, and
  // those queued behind it end as soon as their turn comes. The sender stays for disconnect_inner.
  const std::uint64_t ticket = begin_sequence(*state, std::nullopt);
  co_await stop_connect_under_way(state, ticket);
  {
    // Held for the whole disconnect: a connect sequence under way finishes first (its session is
    // then the one stopped), and a later one starts only after the page was told.
    auto connect_guard = co_await state->connect_lock.lock();
    // A connect asked for after this one got the lock first: its session is the user's latest word.
    if (*connect_guard > ticket) co_return null_result();
    *connect_guard = ticket;
    co_await disconnect_inner(state);
    co_await emit_disconnected(app, state);
  }
  co_return null_result();
}

rt::Task<CommandResult> set_depth(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Json args,
                                  std::shared_ptr<Window>) {
  auto depth_arg = Args(args, "set_depth").unsigned_integer("depth");
  if (!depth_arg) co_return failed(depth_arg.error());
  std::uint64_t depth = std::max(*depth_arg, kMinDepth);

  {
    auto file_guard = co_await state->settings_file.lock();
    co_await write_field(state->depth, depth);
    state->depth_changed.store(true);

    SavedSettings saved = SavedSettings::load();
    saved.depth = depth;
    (void)SavedSettings::save(saved);
  }
  co_return null_result();
}

rt::Task<CommandResult> set_stats_visible(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Json args,
                                          std::shared_ptr<Window>) {
  auto visible = Args(args, "set_stats_visible").boolean("visible");
  if (!visible) co_return failed(visible.error());
  co_await write_field(state->stats_visible, *visible);
  co_return null_result();
}

rt::Task<CommandResult> set_always_on_top(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Json args,
                                          std::shared_ptr<Window> invoker) {
  auto enabled = Args(args, "set_always_on_top").boolean("enabled");
  if (!enabled) co_return failed(enabled.error());
  // Stored first: the page's switch reflects the request even when the window refuses it.
  co_await write_field(state->always_on_top, *enabled);
  if (!invoker) co_return Error("the invoking window is not available");
  quillon::Status st = invoker->set_always_on_top(*enabled);
  if (!st) co_return failed(st.error());
  co_return null_result();
}

rt::Task<CommandResult> set_luld_enabled(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                         std::shared_ptr<Window>) {
  auto enabled = Args(args, "set_luld_enabled").boolean("enabled");
  if (!enabled) co_return failed(enabled.error());
  co_await write_field(state->luld_enabled, *enabled);

  quillon::Status st = co_await reconnect_inner(app, state);
  if (!st) co_return failed(st.error());
  if (!*enabled) (void)app->emit("luld-connection-status", to_json(LuldConnectionStatusPayload{false}));
  co_return null_result();
}

rt::Task<CommandResult> get_state(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Json,
                                  std::shared_ptr<Window>) {
  // All seven held together, always in this order; nothing else holds two of them at once.
  auto symbol = co_await state->symbol.lock();
  auto connected = co_await state->connected.lock();
  auto depth = co_await state->depth.lock();
  auto ibkr_rows = co_await state->ibkr_rows.lock();
  auto company_info = co_await state->company_info.lock();
  auto stats_visible = co_await state->stats_visible.lock();
  auto always_on_top = co_await state->always_on_top.lock();
  StatePayload p{*symbol, *connected, *depth, *ibkr_rows, *company_info, *stats_visible, *always_on_top};
  co_return to_json_value(p);
}

rt::Task<CommandResult> get_settings(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle>, Json,
                                     std::shared_ptr<Window>) {
  AppSettings s = co_await read_field(state->settings);
  SettingsPayload p{s.remote, s.api_key.value_or(""), s.protocol, s.quic_url, s.tunnel_quic_url, s.tunnel_ibkr_host};
  co_return to_json_value(p);
}

rt::Task<CommandResult> save_settings(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Json args,
                                      std::shared_ptr<Window>) {
  Args a(args, "save_settings");
  auto remote = a.text("remote");
  if (!remote) co_return failed(remote.error());
  auto api_key = a.text("apiKey");
  if (!api_key) co_return failed(api_key.error());
  auto protocol = a.text("protocol");
  if (!protocol) co_return failed(protocol.error());
  auto quic_url = a.text("quicUrl");
  if (!quic_url) co_return failed(quic_url.error());
  auto tunnel_quic_url = a.text("tunnelQuicUrl");
  if (!tunnel_quic_url) co_return failed(tunnel_quic_url.error());
  auto tunnel_ibkr_host = a.text("tunnelIbkrHost");
  if (!tunnel_ibkr_host) co_return failed(tunnel_ibkr_host.error());

  std::optional<std::string> key;
  if (!api_key->empty()) key = *api_key;
  // Built as a named value: GCC 12 mishandles a braced temporary passed straight to a coroutine.
  AppSettings in_force{*remote, key, *protocol, *quic_url, *tunnel_quic_url, *tunnel_ibkr_host};
  {
    auto file_guard = co_await state->settings_file.lock();
    co_await write_field(state->settings, std::move(in_force));

    if (key) {
      keyring_set(*key);
    } else {
      keyring_delete();
    }

    // The key just saved (or cleared) is the user's choice: a key still left in the file must
    // not be moved over it, and the file keeps none.
    SavedSettings saved = SavedSettings::load_superseding_key();
    saved.remote = *remote;
    saved.protocol = *protocol;
    saved.quic_url = *quic_url;
    saved.tunnel_quic_url = *tunnel_quic_url;
    saved.tunnel_ibkr_host = *tunnel_ibkr_host;
    saved.api_key.reset();
    if (quillon::Status st = SavedSettings::save(saved); !st) co_return failed(st.error());
  }

  quillon::Status st = co_await reconnect_inner(app, state);
  if (!st) co_return failed(st.error());
  co_return null_result();
}

rt::Task<CommandResult> close_window(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>, Json,
                                     std::shared_ptr<Window> invoker) {
  if (!invoker) co_return Error("the invoking window is not available");
  quillon::Status st = invoker->close();
  if (!st) co_return failed(st.error());
  co_return null_result();
}

std::string get_version() { return version_text(); }

}  // namespace commands

const std::array<AsyncCommand, 10> kAsyncCommands = {{
    {"connect", &commands::connect},
    {"disconnect", &commands::disconnect},
    {"set_depth", &commands::set_depth},
    {"set_stats_visible", &commands::set_stats_visible},
    {"set_always_on_top", &commands::set_always_on_top},
    {"set_luld_enabled", &commands::set_luld_enabled},
    {"get_state", &commands::get_state},
    {"get_settings", &commands::get_settings},
    {"save_settings", &commands::save_settings},
    {"close_window", &commands::close_window},
}};

CommandFn find_async_command(std::string_view name) {
  for (const auto& c : kAsyncCommands)
    if (c.name == name) return c.run;
  return nullptr;
}

}  // namespace quillon_gui
