/*
 * Checks how Args::parse turns a command line, whose first element is the program path, into one
 * of four outcomes: parsed Args, an ArgsError with a message, a HelpRequest or a VersionRequest
 * carrying text. Accepted lines are compared whole against the defaults with only the expected
 * changes applied, so a stray change to any field fails. Rejected lines only need a non-empty
 * message, except that a message must never contain an API key value. Help and version requests
 * win over any other content on the line. The generated help must list every argument with its
 * value name, default and help text, in declaration order.
 */
#include "quillon/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "quillon/build_id.hpp"

namespace quillon {
namespace {

using Argv = std::vector<std::string>;

// Prepends a program path so each case lists only the real arguments; parse treats the first
// element as the program, not as a symbol or option.
Argv with_program(Argv args) {
  args.insert(args.begin(), "/usr/local/bin/quillon");
  return args;
}

// Brackets each argument so empty values and surrounding spaces stay visible in a failure trace,
// e.g. {"--depth", " 5"} prints "[--depth] [ 5] ".
std::string describe(const Argv& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

TEST(ArgsDefaults, HoldTheDeclaredValues) {
  const Args d = Args::defaults();
  EXPECT_EQ(d.symbol, std::nullopt);
  EXPECT_EQ(d.host, std::nullopt);
  EXPECT_EQ(d.port, std::nullopt);
  EXPECT_EQ(d.client_id, 1100);
  EXPECT_EQ(d.ibkr_rows, 10);
  EXPECT_EQ(d.depth, 10u);
  EXPECT_FALSE(d.luld_enabled);
  EXPECT_FALSE(d.chart);
  EXPECT_FALSE(d.direct);
  EXPECT_EQ(d.api_key, std::nullopt);
  EXPECT_EQ(d.protocol, "quic");
  EXPECT_EQ(d.tunnel_ibkr_host, std::nullopt);
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.log_file, "/tmp/quillon-tui.log");

  // One relay host in all three URLs; scheme, path and port fixed.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(d.remote, m, std::regex("wss://([a-z0-9.-]+)/api/ws/l2")));
  const std::string host = m[1];
  EXPECT_EQ(d.quic_url, "quic://" + host + ":4433");
  EXPECT_EQ(d.tunnel_quic_url, d.quic_url);
}

TEST(ArgsParse, NoArgumentsGiveTheDefaults) {
  // Both a list holding only the program name and a completely empty list must give the defaults,
  // so parse may not assume a first element exists.
  for (const Argv& argv : {Argv{"quillon"}, Argv{}}) {
    const ArgsOutcome out = Args::parse(argv);
    ASSERT_TRUE(std::holds_alternative<Args>(out)) << describe(argv);
    EXPECT_EQ(std::get<Args>(out), Args::defaults());
  }
}

// Each case pairs a command line with a lambda that applies the expected changes to a copy of the
// defaults; whole-struct equality then also proves every other field kept its default.
TEST(ArgsParse, AcceptedCommandLines) {
  const struct {
    Argv args;
    std::function<void(Args&)> expect;  // changes from the defaults
  } cases[] = {
      {{"abat"}, [](Args& a) { a.symbol = "abat"; }},
      {{" abat "}, [](Args& a) { a.symbol = " abat "; }},
      {{"--depth", "20"}, [](Args& a) { a.depth = 20; }},
      {{"--depth=20"}, [](Args& a) { a.depth = 20; }},
      {{"--depth", "007"}, [](Args& a) { a.depth = 7; }},  // decimal, not octal
      {{"--depth=0"}, [](Args& a) { a.depth = 0; }},
      {{"--depth=18446744073709551615"}, [](Args& a) { a.depth = std::numeric_limits<std::size_t>::max(); }},
      {{"--client-id=-5"}, [](Args& a) { a.client_id = -5; }},
      {{"--client-id=-2147483648"}, [](Args& a) { a.client_id = std::numeric_limits<std::int32_t>::min(); }},
      {{"--ibkr-rows", "2147483647"}, [](Args& a) { a.ibkr_rows = std::numeric_limits<std::int32_t>::max(); }},
      {{"--ibkr-rows=-1"}, [](Args& a) { a.ibkr_rows = -1; }},
      {{"--port", "0"}, [](Args& a) { a.port = 0; }},
      {{"--port=65535"}, [](Args& a) { a.port = 65535; }},
      {{"--luld-enabled", "--chart", "--direct"},
       [](Args& a) { a.luld_enabled = a.chart = a.direct = true; }},
      {{"--protocol", "carrier-pigeon"}, [](Args& a) { a.protocol = "carrier-pigeon"; }},
      {{"--remote=wss://h.test/ws?api_key=a=b"}, [](Args& a) { a.remote = "wss://h.test/ws?api_key=a=b"; }},
      {{"--api-key="}, [](Args& a) { a.api_key = ""; }},
      {{"--api-key=-starts-with-a-hyphen"}, [](Args& a) { a.api_key = "-starts-with-a-hyphen"; }},
      {{"--remote=--help"}, [](Args& a) { a.remote = "--help"; }},
      {{"--log-file="}, [](Args& a) { a.log_file = ""; }},
      {{"--depth", "5", "ABAT", "--chart"},
       [](Args& a) {
         // Options and the symbol may be interleaved, and an option after the symbol is still read
         // as an option.
         a.depth = 5;
         a.symbol = "ABAT";
         a.chart = true;
       }},
      {{"--", "-abc"}, [](Args& a) { a.symbol = "-abc"; }},  // the end-of-options marker
      {{"--host", "gw.test", "--port", "4002", "--tunnel-ibkr-host=gw.test:4001", "--log-level", "debug",
        "--log-file", "/var/tmp/q.log", "--quic-url", "quic://a.test:1", "--tunnel-quic-url", "quic://b.test:2",
        "--remote", "wss://c.test/", "--api-key", "k3y", "--client-id", "7", "--ibkr-rows", "3"},
       [](Args& a) {
         // Every valued option at once, mixing separate and '=' forms; text values are stored
         // exactly as given, without checks on their content.
         a.host = "gw.test";
         a.port = 4002;
         a.tunnel_ibkr_host = "gw.test:4001";
         a.log_level = "debug";
         a.log_file = "/var/tmp/q.log";
         a.quic_url = "quic://a.test:1";
         a.tunnel_quic_url = "quic://b.test:2";
         a.remote = "wss://c.test/";
         a.api_key = "k3y";
         a.client_id = 7;
         a.ibkr_rows = 3;
       }},
  };
  // The cases above trace the value rules: text after '=' is taken verbatim even when empty or
  // hyphen-led (--remote=--help), integers are plain decimal with leading zeros allowed (007 gives
  // 7), and each type's full range is accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const ArgsOutcome out = Args::parse(with_program(c.args));
    // On failure the trace shows the parser's error text, or notes that a help or version request
    // came back instead.
    ASSERT_TRUE(std::holds_alternative<Args>(out))
        << (std::holds_alternative<ArgsError>(out) ? std::get<ArgsError>(out).message : "help or version");
    Args want = Args::defaults();
    c.expect(want);
    EXPECT_EQ(std::get<Args>(out), want);
  }
}

// The bounds traced below: port takes 0 to 65535, depth any size_t value, client id and row count
// a 32-bit signed value. Unlike the '=' form, a separate argument that starts with a hyphen is
// never taken as a value.
TEST(ArgsParse, RejectedCommandLines) {
  const Argv cases[] = {
      // A next argument starting with a hyphen is an option, never a value.
      {"--client-id", "-5"},
      {"--remote", "--chart"},
      {"--remote", "-"},
      {"--remote", "--help"},
      {"--remote", "--"},
      {"--remote"},
      {"--depth="},
      // Decimal integers within range only.
      {"--port", "70000"},
      {"--port=-1"},
      {"--port", "1.5"},
      {"--depth=-1"},
      {"--depth", "ten"},
      {"--depth=0x10"},
      {"--depth", "+5"},
      {"--depth", " 5"},
      {"--depth", "5 "},
      {"--depth=18446744073709551616"},
      {"--ibkr-rows", "2147483648"},
      {"--client-id=-2147483649"},
      // Flags take no value.
      {"--luld-enabled=yes"},
      {"--chart=true"},
      {"--direct="},
      // Each option once, one symbol.
      {"--depth", "1", "--depth", "2"},
      {"--depth=1", "--depth", "1"},
      {"--chart", "--chart"},
      {"--api-key", "a", "--api-key=b"},
      {"abat", "msft"},
      {"abat", "--", "msft"},
      // Only the declared long options.
      {"--bogus"},
      {"--bogus=1", "abat"},
      {"--Depth", "5"},
      {"--dep", "5"},
      {"--symbol", "abat"},
      {"-x"},
      {"-5"},
      {"-"},
      {"---depth", "5"},
  };
  // None of these lines holds --help, -h, --version or -V, which would win over the error.
  for (const Argv& args : cases) {
    const ArgsOutcome out = Args::parse(with_program(args));
    ASSERT_TRUE(std::holds_alternative<ArgsError>(out)) << describe(args);
    EXPECT_FALSE(std::get<ArgsError>(out).message.empty()) << describe(args);
  }
}

// The key value appears in a duplicate, a hyphen-led value and an unknown option
// (--api_key=s3cret); in each case the message may name the option but must not quote anything
// that follows it.
TEST(ArgsParse, ErrorsNeverRepeatAnApiKey) {
  const Argv cases[] = {
      {"--api-key=s3cret", "--api-key=s3cret"},
      {"--api-key", "s3cret", "--api-key", "s3cret"},
      {"--api-key", "-s3cret"},
      {"--api_key=s3cret"},
  };
  for (const Argv& args : cases) {
    const ArgsOutcome out = Args::parse(with_program(args));
    ASSERT_TRUE(std::holds_alternative<ArgsError>(out)) << describe(args);
    EXPECT_EQ(std::get<ArgsError>(out).message.find("s3cret"), std::string::npos) << std::get<ArgsError>(out).message;
  }
}

// A help flag wins even after a symbol, a bad value such as --depth=ten or an unknown option, so
// parse returns HelpRequest rather than an error for any line that holds it.
TEST(ArgsParse, HelpRequestCarriesTheGeneratedHelp) {
  for (const Argv& args : {Argv{"--help"}, Argv{"-h"}, Argv{"abat", "--help"}, Argv{"--depth=ten", "-h"},
                           Argv{"--bogus", "--help"}}) {
    const ArgsOutcome out = Args::parse(with_program(args));
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(out)) << describe(args);
  }

  const std::string help = std::get<HelpRequest>(Args::parse(with_program({"--help"}))).text;
  EXPECT_NE(help.find("Level II market depth viewer"), std::string::npos);
  EXPECT_NE(help.find("Usage: quillon [OPTIONS] [SYMBOL]"), std::string::npos) << help;
  // The usage line takes the base name of the first argument: "./build/quillon-gui" gives "Usage:
  // quillon-gui ".
  EXPECT_NE(std::get<HelpRequest>(Args::parse({"./build/quillon-gui", "-h"})).text.find("Usage: quillon-gui "),
            std::string::npos);

  // Every argument, in declaration order, with its value name and help text.
  const std::vector<std::string> in_order = {
      "SYMBOL",
      "Stock symbol (e.g. ABAT). Optional for GUI \xE2\x80\x94 prompts if omitted",
      "--host HOST",
      "IBKR host (only needed for direct/quic-tunnel modes)",
      "--port PORT",
      "IBKR port (only needed for direct/quic-tunnel modes)",
      "--client-id CLIENT_ID=1100",
      "IBKR client ID",
      "--ibkr-rows IBKR_ROWS=10",
      "Number of depth rows to request from IBKR",
      "--depth DEPTH=10",
      "Initial display depth (runtime-adjustable with +/- keys)",
      "--luld-enabled ",
      "Enable LULD price band display on startup",
      "--chart ",
      "Enable price chart on startup",
      "--remote REMOTE=" + Args::defaults().remote,
      "Remote WebSocket URL for L2 relay",
      "--api-key API_KEY",
      "API key for zenthra-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
      "?api_key=<key>\n",
      "--direct ",
      "Connect directly to IBKR TWS/Gateway instead of via the zenthra-api relay. Use this when the relay is "
      "unavailable\n",
      "--quic-url QUIC_URL=" + Args::defaults().quic_url,
      "QUIC URL for L2 relay (quic://host:port)",
      "--protocol PROTOCOL=quic",
      "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)",
      "--tunnel-quic-url TUNNEL_QUIC_URL=" + Args::defaults().tunnel_quic_url,
      "QUIC URL for tunnel transport (quic://host:port) \xE2\x80\x94 used only with --protocol quic-tunnel",
      "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
      "\xE2\x80\x94 required for --protocol quic-tunnel",
      "--log-level LOG_LEVEL=info",
      "Log level (trace, debug, info, warn, error)",
      "--log-file LOG_FILE=/tmp/quillon-tui.log",
      "Log file path",
  };
  // Each piece is searched from just past the previous match, so a piece that appears only earlier
  // in the text fails; this checks order as well as presence. Valued options show "--name VALUE"
  // plus "=default" when one exists, and flags are followed by a space.
  std::size_t from = 0;
  for (const std::string& piece : in_order) {
    const std::size_t at = help.find(piece, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << help;
    from = at + piece.size();
  }
  // The tunnel host example is matched by pattern, so only its shape and port 4001 are fixed, not
  // the host name.
  EXPECT_TRUE(std::regex_search(
      help, std::regex("Backend IBKR host for tunnel \\(e\\.g\\. [a-z0-9.-]+:4001\\) \xE2\x80\x94 required")));
}

TEST(ArgsParse, VersionRequestIsOneLine) {
  // The version line is the name, the version and build_id() in parentheses, newline-terminated;
  // the regex fixes build_id() at exactly eight hex digits.
  const std::string want = std::string("quillon 0.9.108 (") + build_id() + ")\n";
  EXPECT_TRUE(std::regex_match(want, std::regex("quillon 0\\.9\\.108 \\([0-9a-fA-F]{8}\\)\n")));
  // Like help, a version flag wins even after a symbol.
  for (const Argv& args : {Argv{"--version"}, Argv{"-V"}, Argv{"abat", "--version"}}) {
    const ArgsOutcome out = Args::parse(with_program(args));
    ASSERT_TRUE(std::holds_alternative<VersionRequest>(out)) << describe(args);
    EXPECT_EQ(std::get<VersionRequest>(out).text, want);
  }
}

// The argc/argv overload must read the array exactly like the list form: the first entry is the
// program, and options, values and the symbol may be mixed.
TEST(ArgsParse, ProcessArgumentsAreReadLikeTheList) {
  const char* argv[] = {"/usr/bin/quillon", "--depth", "25", "msft", "--luld-enabled"};
  const ArgsOutcome out = Args::parse(5, argv);
  ASSERT_TRUE(std::holds_alternative<Args>(out));
  const Args& args = std::get<Args>(out);
  EXPECT_EQ(args.depth, 25u);
  EXPECT_EQ(args.symbol, "msft");
  EXPECT_TRUE(args.luld_enabled);
}

}  // namespace
}  // namespace quillon
