#include "quillon/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>

#include "quillon/build_id.hpp"

namespace quillon {

static_assert(sizeof(std::size_t) == 8, "the display depth is a 64-bit size");

namespace {

constexpr std::string_view kCommandName = "quillon";
constexpr std::string_view kVersionNumber = "0.9.108";
constexpr std::string_view kAbout = "Level II market depth viewer";
constexpr std::string_view kSymbolHelp = "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted";

// Decimal only: no base prefixes, no sign on unsigned values, no blanks; the whole text must be used.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

template <class T>
std::string range_error(std::string_view name, std::string_view value) {
  return std::string(name) + ": \"" + std::string(value) + "\" is not an integer from " +
         std::to_string(std::numeric_limits<T>::min()) + " to " + std::to_string(std::numeric_limits<T>::max());
}

// Stores one given value into the record; an empty result means it was accepted.
using Setter = std::string (*)(Args&, std::string_view name, const std::string& value);

template <class T, auto Field>
std::string set_number(Args& args, std::string_view name, const std::string& value) {
  const std::optional<T> parsed = decimal<T>(value);
  if (!parsed) return range_error<T>(name, value);
  args.*Field = *parsed;
  return {};
}

template <auto Field>
std::string set_text(Args& args, std::string_view, const std::string& value) {
  args.*Field = value;
  return {};
}

template <auto Field>
std::string set_flag(Args& args, std::string_view, const std::string&) {
  args.*Field = true;
  return {};
}

struct OptionDecl {
  std::string_view name;        // with its two hyphens
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  Setter set;
  std::string (*default_text)(const Args&);  // empty text: no default to show
};

std::string no_default(const Args&) { return {}; }

constexpr std::size_t kOptionCount = 16;

// In declaration order, which is also the order of the generated help.
const std::array<OptionDecl, kOptionCount>& option_decls() {
  static const std::array<OptionDecl, kOptionCount> decls{{
      {"--host", "HOST", "IBKR host (only needed for direct/quic-tunnel modes)", set_text<&Args::host>, no_default},
      {"--port", "PORT", "IBKR port (only needed for direct/quic-tunnel modes)",
       set_number<std::uint16_t, &Args::port>, no_default},
      {"--client-id", "CLIENT_ID", "IBKR client ID", set_number<std::int32_t, &Args::client_id>,
       [](const Args& d) { return std::to_string(d.client_id); }},
      {"--ibkr-rows", "IBKR_ROWS", "Number of depth rows to request from IBKR",
       set_number<std::int32_t, &Args::ibkr_rows>, [](const Args& d) { return std::to_string(d.ibkr_rows); }},
      {"--depth", "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)",
       set_number<std::size_t, &Args::depth>, [](const Args& d) { return std::to_string(d.depth); }},
      {"--luld-enabled", "", "Enable LULD price band display on startup", set_flag<&Args::luld_enabled>, no_default},
      {"--chart", "", "Enable price chart on startup", set_flag<&Args::chart>, no_default},
      {"--remote", "REMOTE", "Remote WebSocket URL for L2 relay", set_text<&Args::remote>,
       [](const Args& d) { return d.remote; }},
      {"--api-key", "API_KEY",
       "API key for zenthra-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
       "?api_key=<key>",
       set_text<&Args::api_key>, no_default},
      {"--direct", "",
       "Connect directly to IBKR TWS/Gateway instead of via the zenthra-api relay. Use this when the relay is "
       "unavailable",
       set_flag<&Args::direct>, no_default},
      {"--quic-url", "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)", set_text<&Args::quic_url>,
       [](const Args& d) { return d.quic_url; }},
      {"--protocol", "PROTOCOL",
       "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)",
       set_text<&Args::protocol>, [](const Args& d) { return d.protocol; }},
      {"--tunnel-quic-url", "TUNNEL_QUIC_URL",
       "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol quic-tunnel",
       set_text<&Args::tunnel_quic_url>, [](const Args& d) { return d.tunnel_quic_url; }},
      {"--tunnel-ibkr-host", "TUNNEL_IBKR_HOST",
       "Backend IBKR host for tunnel (e.g. ib-gateway.example.com:4001) \u2014 required for --protocol quic-tunnel",
       set_text<&Args::tunnel_ibkr_host>, no_default},
      {"--log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", set_text<&Args::log_level>,
       [](const Args& d) { return d.log_level; }},
      {"--log-file", "LOG_FILE", "Log file path", set_text<&Args::log_file>,
       [](const Args& d) { return d.log_file; }},
  }};
  return decls;
}

const OptionDecl* find_decl(std::string_view name) {
  const auto& decls = option_decls();
  const auto it = std::find_if(decls.begin(), decls.end(), [&](const OptionDecl& d) { return d.name == name; });
  return it == decls.end() ? nullptr : &*it;
}

bool starts_with_hyphen(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// The parser's own reading differs from ours in a few places: it takes any next argument as a value
// (also "-5" or "--help"), reads "-5" or "-" alone as a positional, treats "--opt=" as "--opt" and
// accepts "=value" on a flag. So every value reaches it as a separate argument, and the structural
// rules are checked here; the first breach found is the error.
struct Prepared {
  std::vector<std::string> tokens;  // without the program path
  std::string error;
};

Prepared prepare(const std::vector<std::string>& argv) {
  Prepared out;
  const auto breach = [&](std::string message) {
    if (out.error.empty()) out.error = std::move(message);
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      // The conventional end of options: everything after it is positional.
      out.tokens.insert(out.tokens.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    if (!starts_with_hyphen(arg) || arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version") {
      out.tokens.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);  // never the value, which may be a secret
    const OptionDecl* decl = find_decl(name);
    if (decl == nullptr) {
      breach("unknown option " + name);
      out.tokens.push_back(arg);
    } else if (decl->value_name.empty()) {
      if (eq != std::string::npos) breach(name + " takes no value");
      out.tokens.push_back(arg);
    } else if (eq != std::string::npos) {
      out.tokens.push_back(name);
      out.tokens.push_back(arg.substr(eq + 1));
    } else if (i + 1 < argv.size() && !starts_with_hyphen(argv[i + 1])) {
      out.tokens.push_back(name);
      out.tokens.push_back(argv[++i]);
    } else {
      // A following "-5" is an option, not a value: a negative value goes after "=".
      breach(name + " needs a value");
      out.tokens.push_back(name);
    }
  }
  return out;
}

struct Declared {
  std::unique_ptr<CLI::App> app;
  std::string symbol;
  CLI::Option* symbol_option = nullptr;
  std::array<std::string, kOptionCount> values;
  std::array<bool, kOptionCount> flags{};
  std::array<CLI::Option*, kOptionCount> options{};
};

std::string version_line() {
  return std::string(kCommandName) + " " + std::string(kVersionNumber) + " (" + build_id() + ")";
}

// The declaration the parser works from and generates its help from. Values are kept as given and
// converted afterwards, so that a help or version switch wins over a malformed value.
std::unique_ptr<Declared> declare() {
  auto d = std::make_unique<Declared>();
  d->app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
  CLI::App& app = *d->app;
  app.set_version_flag("-V,--version", version_line());
  d->symbol_option = app.add_option("SYMBOL", d->symbol, std::string(kSymbolHelp))->type_name("");

  const Args defaults = Args::defaults();
  const auto& decls = option_decls();
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const OptionDecl& decl = decls[i];
    CLI::Option* opt = nullptr;
    if (decl.value_name.empty()) {
      opt = app.add_flag(std::string(decl.name), d->flags[i], std::string(decl.help));
    } else {
      opt = app.add_option(std::string(decl.name), d->values[i], std::string(decl.help));
      opt->type_name(std::string(decl.value_name))->default_str(decl.default_text(defaults));
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);  // flags would otherwise allow repeats
    d->options[i] = opt;
  }
  return d;
}

std::string program_file_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(kCommandName);
  std::string name = std::filesystem::path(argv.front()).filename().string();
  return name.empty() ? std::string(kCommandName) : name;
}

}  // namespace

ArgsOutcome Args::parse(const std::vector<std::string>& argv) {
  Prepared prepared = prepare(argv);
  const std::unique_ptr<Declared> d = declare();
  try {
    std::vector<std::string> reversed(prepared.tokens.rbegin(), prepared.tokens.rend());
    d->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    d->app->name(program_file_name(argv));  // the usage line names the program as it was started
    return HelpRequest{d->app->help()};
  } catch (const CLI::CallForVersion& e) {
    return VersionRequest{std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return ArgsError{prepared.error.empty() ? std::string(e.what()) : prepared.error};
  }
  if (!prepared.error.empty()) return ArgsError{std::move(prepared.error)};

  Args args = Args::defaults();
  if (d->symbol_option->count() > 0) args.symbol = d->symbol;
  const auto& decls = option_decls();
  for (std::size_t i = 0; i < decls.size(); ++i) {
    if (d->options[i]->count() == 0) continue;
    std::string problem = decls[i].set(args, decls[i].name, d->values[i]);
    if (!problem.empty()) return ArgsError{std::move(problem)};
  }
  return args;
}

ArgsOutcome Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parse(args);
}

}  // namespace quillon
