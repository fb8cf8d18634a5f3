#pragma once
// The program's command line: one optional symbol and sixteen long options.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillon {

struct Args;

// What the user asked for on the command line. Parsing never ends the process: printing the help or
// version text and exiting is the caller's decision.
struct HelpRequest {
  std::string text;  // the generated help, ready for standard output
};
struct VersionRequest {
  std::string text;  // one line: "quillon", a blank and the version text
};
struct ArgsError {
  std::string message;
};
using ArgsOutcome = std::variant<Args, HelpRequest, VersionRequest, ArgsError>;

struct Args {
  std::optional<std::string> symbol;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::size_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = "wss://relay.example.com/api/ws/l2";
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = "quic://relay.example.com:4433";
  std::string protocol = "quic";
  std::string tunnel_quic_url = "quic://relay.example.com:4433";
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level = "info";
  std::string log_file = "/tmp/quillon-tui.log";

  bool operator==(const Args&) const = default;

  // The declared defaults, used when the command line does not parse.
  static Args defaults() { return Args{}; }

  // `argv[0]` is the program path, whose file name the usage line shows.
  static ArgsOutcome parse(const std::vector<std::string>& argv);
  static ArgsOutcome parse(int argc, const char* const* argv);
};

}  // namespace quillon
