// Start-up's merge of command line, settings file and keyring, and the command table's routing.
#include <gtest/gtest.h>

#include "command_table.hpp"
#include "start_values.hpp"

namespace {

using quillon::Args;
using quillon_gui::CommandRoute;
using quillon_gui::SavedSettings;

// Puts a program name in front as argv[0]. If the parse does not give Args, the test fails and
// std::get then throws bad_variant_access.
Args parsed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "quillon-gui");
  auto outcome = Args::parse(argv);
  EXPECT_TRUE(std::holds_alternative<Args>(outcome));
  return std::get<Args>(outcome);
}

// Each saved field overrides its command-line counterpart; for example, --depth 20 against a saved
// 33 gives 33.
TEST(MergeStartValues, SavedValuesWinOverTheCommandLine) {
  SavedSettings saved;
  saved.remote = "wss://saved/ws";
  saved.protocol = "quic";
  saved.quic_url = "quic://saved:1";
  saved.tunnel_quic_url = "quic://saved:2";
  saved.tunnel_ibkr_host = "gw:4001";
  saved.depth = 33;
  auto v = quillon_gui::merge_start_values(
      parsed({"--protocol", "ws", "--remote", "wss://cli/ws", "--quic-url", "quic://cli:1", "--tunnel-quic-url",
              "quic://cli:2", "--tunnel-ibkr-host", "cli:4001", "--depth", "20"}),
      saved, std::nullopt);
  EXPECT_EQ(v.settings.protocol, "quic");
  EXPECT_EQ(v.settings.remote, "wss://saved/ws");
  EXPECT_EQ(v.settings.quic_url, "quic://saved:1");
  EXPECT_EQ(v.settings.tunnel_quic_url, "quic://saved:2");
  EXPECT_EQ(v.settings.tunnel_ibkr_host, "gw:4001");
  EXPECT_EQ(v.depth, 33u);
}

// With nothing saved, the command line's protocol and depth are taken and remote falls back to the
// Args default. The tunnel host given on the command line is dropped. The symbol is kept
// untrimmed, since trimming happens in auto_connect_symbol.
TEST(MergeStartValues, CommandLineFillsWhatIsNotSaved) {
  auto v = quillon_gui::merge_start_values(
      parsed({"--protocol", "ws", "--depth", "3", "--ibkr-rows=-1", "--luld-enabled", "--tunnel-ibkr-host", "cli:4001",
              " abat "}),
      SavedSettings{}, std::nullopt);
  EXPECT_EQ(v.settings.protocol, "ws");
  EXPECT_EQ(v.settings.remote, Args{}.remote);
  EXPECT_EQ(v.depth, 3u) << "no lower bound at start";
  EXPECT_EQ(v.ibkr_rows, -1);
  EXPECT_TRUE(v.luld_enabled);
  EXPECT_EQ(v.settings.tunnel_ibkr_host, "") << "the tunnel host comes from the settings file only";
  EXPECT_EQ(v.symbol, " abat ");
}

// Any keyring entry wins, even an empty one. With no entry the command-line key is used, and with
// neither the key stays nullopt.
TEST(MergeStartValues, TheKeyringKeyWinsOverTheCommandLineKey) {
  struct Case {
    std::optional<std::string> keyring;
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"from-keyring", {"--api-key", "from-cli"}, "from-keyring"},
           {"", {"--api-key", "from-cli"}, ""},
           {std::nullopt, {"--api-key", "from-cli"}, "from-cli"},
           {std::nullopt, {}, std::nullopt},
       }) {
    auto v = quillon_gui::merge_start_values(parsed(c.argv), SavedSettings{}, c.keyring);
    EXPECT_EQ(v.settings.api_key, c.expected) << c.keyring.value_or("(no entry)");
  }
}

// With no saved settings, the protocol is "quic" and depth and ibkr_rows both come out as 10.
TEST(MergeStartValues, DefaultsGiveTheDeclaredValues) {
  auto v = quillon_gui::merge_start_values(Args::defaults(), SavedSettings{}, std::nullopt);
  Args d;
  EXPECT_EQ(v.settings.remote, d.remote);
  EXPECT_EQ(v.settings.protocol, "quic");
  EXPECT_EQ(v.settings.quic_url, d.quic_url);
  EXPECT_EQ(v.settings.tunnel_quic_url, d.tunnel_quic_url);
  EXPECT_EQ(v.settings.api_key, std::nullopt);
  EXPECT_EQ(v.symbol, std::nullopt);
  EXPECT_EQ(v.depth, 10u);
  EXPECT_EQ(v.ibkr_rows, 10);
  EXPECT_FALSE(v.luld_enabled);
}

// Empty or whitespace-only input gives nullopt; anything else is trimmed and upper-cased, so "
// abat " becomes "ABAT".
TEST(AutoConnectSymbol, IsTrimmedAndUpperCasedOrNothing) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"  abat ", "ABAT"},
           {"Msft", "MSFT"},
           {"\t\n", std::nullopt},
           {"   ", std::nullopt},
           {"", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(quillon_gui::auto_connect_symbol(c.start), c.expected) << c.start.value_or("(none)");
  }
}

// Ten task names plus get_version make the eleven. Each task must resolve to the same function
// that find_async_command returns. Matching is exact: a change of case, a trailing space, an empty
// name or another spelling gives unknown.
TEST(RouteCommand, ElevenExactNames) {
  const char* tasks[] = {"connect",          "disconnect", "set_depth",    "set_stats_visible",
                         "set_always_on_top", "set_luld_enabled", "get_state", "get_settings",
                         "save_settings",     "close_window"};
  for (const char* name : tasks) {
    auto r = quillon_gui::route_command(name);
    EXPECT_EQ(r.kind, CommandRoute::task) << name;
    EXPECT_EQ(r.run, quillon_gui::find_async_command(name)) << name;
  }
  EXPECT_EQ(quillon_gui::route_command("get_version").kind, CommandRoute::version);
  for (const char* name : {"GET_STATE", "Connect", "get_version ", "", "shell:event.listen", "getState"}) {
    EXPECT_EQ(quillon_gui::route_command(name).kind, CommandRoute::unknown) << name;
  }
}

}  // namespace
