// The page's commands as the page invokes them: arguments, steps, results and error texts. Sessions
// here point at a relay address nothing listens on (the relay client just retries), so what is seen
// is the session code's own behaviour; the client then tells of its own outage as "depth-status"
// events, which the cases that watch the session's events look past. The keyring is unreachable in
// this binary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "settings.hpp"
#include "temp_home.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::connect_args;
using testing::eventually;
using testing::join_both;
using testing::run_command;
using testing::StartValues;
using testing::TempHome;
using testing::without;

StartValues ws_start(std::int32_t ibkr_rows = 10) {
  StartValues v;
  v.settings = testing::test_settings("ws");
  v.ibkr_rows = ibkr_rows;
  return v;
}

Json settings_args(const std::string& protocol, const std::string& api_key = "",
                   const std::string& host = "gw:4002") {
  return Json{{"remote", "ws://127.0.0.1:1/ws"}, {"apiKey", api_key},          {"protocol", protocol},
              {"quicUrl", "quic://127.0.0.1:1"},  {"tunnelQuicUrl", "quic://127.0.0.1:1"}, {"tunnelIbkrHost", host}};
}

TEST(CommandTable, ExactNamesInTableOrder) {
  const char* names[] = {"connect",          "disconnect",   "set_depth",    "set_stats_visible", "set_always_on_top",
                         "set_luld_enabled", "get_state",    "get_settings", "save_settings",     "close_window"};
  ASSERT_EQ(kAsyncCommands.size(), std::size(names));
  for (std::size_t i = 0; i < kAsyncCommands.size(); ++i) {
    EXPECT_EQ(kAsyncCommands[i].name, names[i]);
    EXPECT_EQ(find_async_command(names[i]), kAsyncCommands[i].run);
  }
  for (const char* other : {"GET_STATE", "Connect", "get_version", "", "connect "})
    EXPECT_EQ(find_async_command(other), nullptr) << other;
}

TEST(Version, SameTextInEveryState) {
  AppFixture fx(ws_start());
  const std::string before = commands::get_version();
  EXPECT_EQ(before, version_text());
  ASSERT_TRUE(fx.run("connect", connect_args("abat")));
  EXPECT_EQ(commands::get_version(), before);
}

TEST(Arguments, MissingOrWronglyTypedArgumentsFailBeforeAnyStep) {
  AppFixture fx(ws_start());
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"connect", nullptr, "command connect missing required key symbol"},
      {"connect", Json{{"depth", 10}}, "command connect missing required key symbol"},
      {"connect", Json{{"symbol", "ABAT"}}, "command connect missing required key depth"},
      {"connect", Json{{"symbol", 5}, {"depth", 10}}, "invalid args `symbol` for command `connect`: expected a string"},
      {"connect", Json{{"symbol", "ABAT"}, {"depth", -1}},
       "invalid args `depth` for command `connect`: expected a non-negative integer"},
      {"connect", Json{{"symbol", "ABAT"}, {"depth", 2.5}},
       "invalid args `depth` for command `connect`: expected a non-negative integer"},
      {"connect", Json{{"symbol", "ABAT"}, {"depth", "10"}},
       "invalid args `depth` for command `connect`: expected a non-negative integer"},
      {"set_depth", Json::object(), "command set_depth missing required key depth"},
      {"set_stats_visible", Json{{"visible", "yes"}},
       "invalid args `visible` for command `set_stats_visible`: expected a boolean"},
      {"set_always_on_top", Json{{"enabled", 1}},
       "invalid args `enabled` for command `set_always_on_top`: expected a boolean"},
      {"set_luld_enabled", Json{{"enabled", nullptr}}, "command set_luld_enabled missing required key enabled"},
      {"save_settings", Json{{"remote", "wss://r"}}, "command save_settings missing required key apiKey"},
  };
  for (const auto& c : cases) {
    CommandResult r = fx.run(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
  EXPECT_EQ(fx.state_json().dump(),
            R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
}

TEST(GetState, RightAfterStart) {
  StartValues start = ws_start(-5);
  start.depth = 3;  // taken unchanged; only the commands raise it
  AppFixture fx(start);
  EXPECT_EQ(fx.state_json().dump(),
            R"({"symbol":null,"connected":false,"depth":3,"ibkr_rows":-5,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
}

TEST(GetState, WaitsOnlyForTheFieldsItReports) {
  AppFixture fx(ws_start());
  auto book = fx.state->book.try_lock();  // as a refresh under way would
  auto metrics = fx.state->metrics.try_lock();
  auto r = fx.await(rt::timeout(5s, commands::get_state(fx.state, fx.app, nullptr, nullptr)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Connect, TrimsAndUpperCasesTheSymbolAndRaisesTheDepth) {
  struct Case {
    std::uint64_t depth;
    std::uint64_t stored;
  };
  for (const Case& c : {Case{0, 10}, Case{5, 10}, Case{10, 10}, Case{25, 25}}) {
    AppFixture fx(ws_start());
    ASSERT_TRUE(fx.run("connect", connect_args("  abat ", c.depth)));
    EXPECT_EQ(fx.read(fx.state->depth), c.stored);
    EXPECT_EQ(fx.read(fx.state->symbol), "ABAT");
    EXPECT_EQ(fx.app->payloads("connection-status").at(0),
              R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})");
    EXPECT_EQ(fx.app->window()->titles().back(), "ABAT \xE2\x80\x94 ztL2 v" + version_text());
  }
}

TEST(Connect, EmptySymbolIsRejectedAndNothingChanges) {
  for (const char* symbol : {"", "   ", "\t\xE3\x80\x80"}) {
    AppFixture fx(ws_start());
    CommandResult r = fx.run("connect", connect_args(symbol, 30));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Symbol cannot be empty");
    EXPECT_EQ(fx.read(fx.state->depth), 10u);
    EXPECT_EQ(fx.read(fx.state->symbol), std::nullopt);
    EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
  }
}

TEST(Connect, EveryOtherProtocolTextTakesTheWebSocketPathAndIsReportedUnchanged) {
  for (const char* protocol : {"ws", "", "direct", "QUIC"}) {
    StartValues start;
    start.settings = testing::test_settings(protocol);
    AppFixture fx(start);
    ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
    Json status = Json::parse(fx.app->payloads("connection-status").at(0));
    EXPECT_EQ(status["protocol"], protocol);
    EXPECT_TRUE(fx.read(fx.state->connected));
  }
}

TEST(Connect, QuicLogsItsTarget) {
  qlog::Capture capture;
  AppFixture fx;  // "quic"
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "quillon_gui",
                               "L2 GUI: connecting via QUIC to quic://127.0.0.1:1 for ABAT"));
  EXPECT_EQ(fx.app->payloads("connection-status").at(0),
            R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})");
}

TEST(Connect, WithoutAMainWindowOnlyTheRetitleIsSkipped) {
  AppFixture fx(ws_start());
  auto main = fx.app->window();
  fx.app->remove_window("main");
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  EXPECT_TRUE(fx.read(fx.state->connected));
  EXPECT_TRUE(main->titles().empty());
  ASSERT_TRUE(fx.run("disconnect"));
}

TEST(Connect, FailedEmissionsAreIgnored) {
  AppFixture fx(ws_start());
  fx.app->fail_emit(true);
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  EXPECT_TRUE(fx.read(fx.state->connected));
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_FALSE(fx.read(fx.state->connected));
}

TEST(Connect, TunnelSettingsAreCheckedKeyFirstAfterTheOldSessionStopped) {
  struct Case {
    std::optional<std::string> key;
    std::string host;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "", "API key is required for quic-tunnel mode"},
      {"", "gw:4002", "API key is required for quic-tunnel mode"},
      {"K", "", "Tunnel IBKR Host is required for quic-tunnel mode"},
  };
  for (const auto& c : cases) {
    AppFixture fx(ws_start());
    ASSERT_TRUE(fx.run("connect", connect_args("MSFT")));
    {
      auto s = fx.state->settings.try_lock();
      (*s)->protocol = "quic-tunnel";
      (*s)->api_key = c.key;
      (*s)->tunnel_ibkr_host = c.host;
    }
    fx.app->clear();
    CommandResult r = fx.run("connect", connect_args("abat"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(fx.read(fx.state->symbol), "ABAT");
    EXPECT_FALSE(fx.read(fx.state->connected));
    // The old session is gone, so the page hears so (once) before it gets the error; only the old
    // LULD pump may still say goodbye besides.
    EXPECT_EQ(fx.app->payloads("connection-status"),
              std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
  }
}

TEST(AutoConnect, FailureIsLoggedOnceAndNothingIsEmitted) {
  qlog::Capture capture;
  StartValues start;
  start.settings = testing::test_settings("quic-tunnel");
  AppFixture fx(start);
  fx.await(auto_connect(fx.app, fx.state, "ABAT"));
  EXPECT_TRUE(
      capture.contains(spdlog::level::err, "quillon_gui", "Auto-connect failed: API key is required for quic-tunnel mode"));
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
  EXPECT_FALSE(fx.state_json()["connected"]);
}

TEST(AutoConnect, SuccessConnectsQuietly) {
  qlog::Capture capture;
  AppFixture fx(ws_start());
  fx.await(auto_connect(fx.app, fx.state, "ABAT"));
  EXPECT_TRUE(fx.read(fx.state->connected));
  EXPECT_EQ(capture.count("Auto-connect failed: "), 0u);
}

TEST(Disconnect, WhenNothingEverRan) {
  qlog::Capture capture;
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_EQ(without(fx.app->events(), "depth-status"), (std::vector<testing::Event>{{"connection-status",
                                                            R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})"}}));
  EXPECT_EQ(fx.app->window()->titles(), std::vector<std::string>{"ztL2 v" + version_text()});
  EXPECT_EQ(capture.count("LULD WS disconnected"), 1u);
  ASSERT_TRUE(fx.run("disconnect"));  // twice in a row: the idle case again
  EXPECT_EQ(capture.count("LULD WS disconnected"), 2u);
}

TEST(Disconnect, KeepsTheSymbolAndClearsVolumeAndFlags) {
  qlog::Capture capture;
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("abat")));
  {
    auto v = fx.state->total_volume.try_lock();
    **v = 5000.0;
    auto w = fx.state->vwap.try_lock();
    **w = 3.1;
  }
  fx.app->clear();
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_EQ(fx.app->payloads("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
  EXPECT_EQ(fx.read(fx.state->symbol), "ABAT");
  EXPECT_FALSE(fx.read(fx.state->connected));
  EXPECT_EQ(fx.read(fx.state->total_volume), 0.0);
  EXPECT_EQ(fx.read(fx.state->vwap), 0.0);
  EXPECT_EQ(fx.read(fx.state->book).symbol, "ABAT");  // the last session's book stays
  EXPECT_EQ(capture.count("LULD WS disconnected"), 2u);  // the connect's own stop, then this one
  for (auto* slot : {&fx.state->depth_task, &fx.state->trades_task, &fx.state->rtvolume_task, &fx.state->info_task,
                     &fx.state->status_task, &fx.state->luld_task}) {
    auto g = slot->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->has_value());
  }
}

// "disconnect" stops a connect sequence under way and waits for it, so that when it answers,
// nothing of any session runs; the connect ends quietly and the page hears the disconnect alone.
TEST(Disconnect, StopsAConnectSequenceUnderWayAndWaitsForIt) {
  qlog::Capture capture;
  AppFixture fx(ws_start());
  std::optional<rt::Mutex<quillon::L2Book>::Guard> book = fx.state->book.try_lock();
  ASSERT_TRUE(book);
  std::atomic<bool> connect_done{false}, disconnect_done{false};
  std::thread connecting([&] {
    EXPECT_TRUE(fx.run("connect", connect_args("ABAT")));
    connect_done = true;
  });
  // The connect sequence is now parked on the book, past its own stop of the old session.
  ASSERT_TRUE(eventually([&] { return capture.count("LULD WS disconnected") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.read(fx.state->symbol), std::nullopt);
  std::thread disconnecting([&] {
    EXPECT_TRUE(fx.run("disconnect"));
    disconnect_done = true;
  });
  // The disconnect has started (it is the second sequence asked for) and waits for the connect.
  ASSERT_TRUE(eventually([&] { return fx.state->tickets_issued.load() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(disconnect_done);
  EXPECT_FALSE(connect_done);
  book.reset();
  connecting.join();
  disconnecting.join();

  EXPECT_FALSE(fx.read(fx.state->connected));
  EXPECT_EQ(fx.app->payloads("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
  for (auto* slot : {&fx.state->depth_task, &fx.state->luld_task}) {
    auto g = slot->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->has_value());
  }
  auto tx = fx.state->shutdown_tx.try_lock();
  EXPECT_FALSE((*tx)->has_value());
}

TEST(Connect, SettingsChangedDuringAConnectDoNotReachIt) {
  AppFixture fx(ws_start());
  // Parked on the LULD switch: the settings have been copied by then.
  auto luld = fx.state->luld_enabled.try_lock();
  std::thread connecting([&] { EXPECT_TRUE(fx.run("connect", connect_args("ABAT"))); });
  ASSERT_TRUE(eventually([&] {
    auto g = fx.state->shutdown_tx.try_lock();
    return g && (*g)->has_value();
  }));
  {
    auto s = fx.state->settings.try_lock();
    ASSERT_TRUE(s);
    (*s)->protocol = "quic-tunnel";
  }
  luld.reset();
  connecting.join();
  EXPECT_EQ(Json::parse(fx.app->payloads("connection-status").at(0))["protocol"], "ws");
}

TEST(Connect, ConnectingWhileConnectedStopsTheOldSessionSilently) {
  qlog::Capture capture;
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("MSFT")));
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  std::vector<std::string> statuses = fx.app->payloads("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(Json::parse(statuses[1])["symbol"], "ABAT");
  EXPECT_EQ(fx.read(fx.state->book).symbol, "ABAT");
  EXPECT_EQ(capture.count("WS depth stream ended"), 0u);
}

TEST(Switches, StatsVisibleIsOnlyStored) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_stats_visible", Json{{"visible", false}}));
  EXPECT_FALSE(fx.state_json()["stats_visible"]);
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
}

TEST(Switches, AlwaysOnTopIsStoredEvenWhenTheWindowRefuses) {
  AppFixture fx(ws_start());
  CommandResult ok = fx.run("set_always_on_top", Json{{"enabled", true}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(fx.app->window()->always_on_top(), true);

  fx.app->window()->fail_always_on_top("window manager refused");
  CommandResult refused = fx.run("set_always_on_top", Json{{"enabled", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "window manager refused");
  EXPECT_FALSE(fx.state_json()["always_on_top"]);
  refused = fx.run("set_always_on_top", Json{{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fx.state_json()["always_on_top"]);
}

TEST(Switches, CloseWindowActsOnTheInvokingWindow) {
  AppFixture fx(ws_start());
  fx.app->window()->fail_close("cannot close");
  CommandResult refused = fx.run("close_window");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot close");
  EXPECT_FALSE(fx.app->window()->closed());
  fx.app->window()->fail_close("");
  ASSERT_TRUE(fx.run("close_window"));
  EXPECT_TRUE(fx.app->window()->closed());
}

TEST(Luld, TurningItOffWhileIdleOnlyStoresAndReports) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_luld_enabled", Json{{"enabled", false}}));
  EXPECT_EQ(without(fx.app->events(), "depth-status"),
            (std::vector<testing::Event>{{"luld-connection-status", R"({"connected":false})"}}));
  ASSERT_TRUE(fx.run("set_luld_enabled", Json{{"enabled", true}}));
  EXPECT_EQ(without(fx.app->events(), "depth-status").size(), 1u);
  EXPECT_TRUE(fx.read(fx.state->luld_enabled));
}

TEST(Luld, TurningItOnWhileConnectedStartsANewSession) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  fx.app->clear();
  ASSERT_TRUE(fx.run("set_luld_enabled", Json{{"enabled", true}}));
  ASSERT_TRUE(fx.app->wait_until([](const std::vector<testing::Event>& evs) {
    // The new session's relay client may tell of its outage at any time, also after the report.
    const std::vector<testing::Event> session = without(evs, "depth-status");
    return !session.empty() && session.back() == testing::Event{"luld-connection-status", R"({"connected":true})"};
  }));
  // The old session's LULD pump may still report its own end first; the new session follows.
  std::vector<testing::Event> events = without(fx.app->events(), "depth-status");
  if (events.front().name == "luld-connection-status") {
    EXPECT_EQ(events.front().payload, R"({"connected":false})");
    events.erase(events.begin());
  }
  EXPECT_EQ(events, (std::vector<testing::Event>{
                        {"connection-status", R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"},
                        {"luld-connection-status", R"({"connected":true})"}}));
}

TEST(Luld, FailedReconnectReturnsItsTextAndReportsOnlyTheSessionGone) {
  for (bool enabled : {true, false}) {
    // Marked connected without pumps, so that whatever is reported comes from the command itself.
    StartValues start;
    start.settings = testing::test_settings("quic-tunnel");
    AppFixture fx(start);
    {
      auto c = fx.state->connected.try_lock();
      **c = true;
      auto s = fx.state->symbol.try_lock();
      **s = "ABAT";
    }
    CommandResult r = fx.run("set_luld_enabled", Json{{"enabled", enabled}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "API key is required for quic-tunnel mode");
    EXPECT_EQ(fx.read(fx.state->luld_enabled), enabled);
    EXPECT_EQ(without(fx.app->events(), "depth-status"),
              (std::vector<testing::Event>{
                  {"connection-status", R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"}}));
  }
}

class WithSettingsFile : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(WithSettingsFile, SetDepthRaisesStoresFlagsAndSaves) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 3}}));
  EXPECT_EQ(fx.read(fx.state->depth), 10u);
  EXPECT_TRUE(fx.state->depth_changed.load());
  EXPECT_EQ(SavedSettings::load().depth, 10u);
  EXPECT_EQ(TempHome::mode(home.settings_file()), 0600u);
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
}

TEST_F(WithSettingsFile, SetDepthKeepsEverythingElseInTheFile) {
  SavedSettings before;
  before.remote = "wss://saved/ws";
  before.protocol = "ws";
  before.depth = 40;
  ASSERT_TRUE(SavedSettings::save(before));
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 25}}));
  SavedSettings after = before;
  after.depth = 25;
  EXPECT_EQ(SavedSettings::load(), after);
}

TEST_F(WithSettingsFile, SetDepthNeverDropsAKeyTheKeyringRefused) {
  TempHome::write(home.settings_file(), R"({"api_key":"only-copy","depth":40})");
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 25}}));
  auto text = TempHome::read(home.settings_file());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"api_key\": \"only-copy\""), std::string::npos);
  EXPECT_NE(text->find("\"depth\": 25"), std::string::npos);
}

TEST_F(WithSettingsFile, SetDepthIgnoresAFailedSave) {
  TempHome::write(home.root() / "blocker", "x");
  home.set_xdg((home.root() / "blocker").string());
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 30}}));
  EXPECT_EQ(fx.read(fx.state->depth), 30u);
}

// One bad value makes the whole file unreadable, but the next save must not silently take the
// user's other values with it: the old bytes are kept beside the new file.
TEST_F(WithSettingsFile, SetDepthOverAnUnreadableFileKeepsACopy) {
  const std::filesystem::path file = home.settings_file();
  const std::filesystem::path backup = file.parent_path() / "settings.json.bak";
  const std::string warning = "Settings file " + file.string() +
                              " could not be read as settings; kept a copy of it as " + backup.string() +
                              " before replacing it";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"wrong type", R"({"remote": "wss://my.relay/l2", "quic_url": "quic://my.relay:4433", "depth": "abc"})"},
      {"negative depth", R"({"tunnel_ibkr_host": "gw:4002", "depth": -3})"},
      {"repeated key", R"({"remote": "wss://my.relay/l2", "remote": "wss://other/l2"})"},
      {"text after the object", R"({"protocol": "quic", "depth": 25} and more)"},
      {"not UTF-8", "{\"remote\": \"wss://caf\xE9/l2\"}"},
  };
  AppFixture fx(ws_start());
  SavedSettings written;
  written.depth = 30;
  for (const Case& c : cases) {  // each case's copy replaces the one before it
    qlog::Capture capture;
    TempHome::write(file, c.text);
    ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 30}})) << c.name;
    EXPECT_EQ(TempHome::read(backup), c.text) << c.name;
    EXPECT_EQ(TempHome::mode(backup), 0600u) << c.name;
    EXPECT_EQ(TempHome::read(file), write_saved_settings(written)) << c.name;
    EXPECT_EQ(TempHome::mode(file), 0600u) << c.name;
    EXPECT_EQ(capture.count(warning), 1u) << c.name;
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", warning)) << c.name;
  }

  // A readable file is replaced as before, with no copy and no warning.
  std::filesystem::remove(backup);
  qlog::Capture capture;
  TempHome::write(file, R"({"remote": "wss://my.relay/l2", "depth": 40})");
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 30}}));
  SavedSettings kept;
  kept.remote = "wss://my.relay/l2";
  kept.depth = 30;
  EXPECT_EQ(TempHome::read(file), write_saved_settings(kept));
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(capture.count(warning), 0u);
}

TEST_F(WithSettingsFile, UncopyableUnreadableFileIsNeverReplaced) {
  const std::filesystem::path file = home.settings_file();
  const std::string bad = R"({"remote": "wss://my.relay/l2", "depth": "abc"})";
  TempHome::write(file, bad);
  std::filesystem::create_directories(file.parent_path() / "settings.json.bak" / "occupied");
  AppFixture fx(ws_start());
  // set_depth answers as it always does when its save fails; the file is simply not replaced.
  ASSERT_TRUE(fx.run("set_depth", Json{{"depth", 30}}));
  EXPECT_EQ(fx.read(fx.state->depth), 30u);
  EXPECT_EQ(TempHome::read(file), bad);
  // save_settings tells the page, as for any other failed save, and keeps the values in force.
  CommandResult r = fx.run("save_settings", settings_args("ws"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::strerror(EISDIR));
  EXPECT_EQ(fx.read(fx.state->settings).protocol, "ws");
  EXPECT_EQ(TempHome::read(file), bad);
}

TEST_F(WithSettingsFile, SaveSettingsOverAnUnreadableFileKeepsACopy) {
  const std::filesystem::path file = home.settings_file();
  const std::string bad = R"({"remote": "wss://my.relay/l2", "quic_url": "quic://my.relay:4433", "depth": "abc"})";
  TempHome::write(file, bad);
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("save_settings", settings_args("ws")));
  EXPECT_EQ(TempHome::read(file.parent_path() / "settings.json.bak"), bad);
  SavedSettings expected{"ws://127.0.0.1:1/ws", std::nullopt, "ws", "quic://127.0.0.1:1", std::nullopt,
                         "quic://127.0.0.1:1", "gw:4002"};
  EXPECT_EQ(TempHome::read(file), write_saved_settings(expected));
}

TEST_F(WithSettingsFile, SaveSettingsPutsTheNewValuesInForceAndInTheFile) {
  qlog::Capture capture;
  SavedSettings before;
  before.depth = 40;
  ASSERT_TRUE(SavedSettings::save(before));
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("save_settings", settings_args("ws", "n3w&key")));
  EXPECT_EQ(fx.run("get_settings").value().dump(),
            R"({"remote":"ws://127.0.0.1:1/ws","api_key":"n3w&key","protocol":"ws","quic_url":"quic://127.0.0.1:1",)"
            R"("tunnel_quic_url":"quic://127.0.0.1:1","tunnel_ibkr_host":"gw:4002"})");
  SavedSettings expected{"ws://127.0.0.1:1/ws", std::nullopt, "ws", "quic://127.0.0.1:1", 40,
                         "quic://127.0.0.1:1", "gw:4002"};
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(TempHome::read(home.settings_file())->find("n3w&key"), std::string::npos);
  EXPECT_FALSE(capture.any_contains("n3w&key"));
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());  // never connected: no reconnect
}

TEST_F(WithSettingsFile, SaveSettingsWithAnEmptyKeyLeavesNoneInForce) {
  StartValues start = ws_start();
  start.settings.api_key = "old";
  AppFixture fx(start);
  ASSERT_TRUE(fx.run("save_settings", settings_args("ws", "")));
  EXPECT_EQ(fx.run("get_settings").value()["api_key"], "");
  EXPECT_EQ(fx.read(fx.state->settings).api_key, std::nullopt);
}

TEST_F(WithSettingsFile, SaveSettingsReconnectsOnlyWhileConnected) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  ASSERT_TRUE(fx.run("save_settings", settings_args("direct")));
  std::vector<std::string> statuses = fx.app->payloads("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"direct"})");

  ASSERT_TRUE(fx.run("disconnect"));
  fx.app->clear();
  ASSERT_TRUE(fx.run("save_settings", settings_args("ws")));  // symbol known, not connected
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());
}

TEST_F(WithSettingsFile, SaveSettingsReturnsTheReconnectError) {
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  CommandResult r = fx.run("save_settings", settings_args("quic-tunnel", "K", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tunnel IBKR Host is required for quic-tunnel mode");
  EXPECT_EQ(SavedSettings::load().protocol, "quic-tunnel");  // the file was written first
  // The session it replaced is gone: the page must not keep showing it as live.
  EXPECT_FALSE(fx.read(fx.state->connected));
  ASSERT_FALSE(fx.app->payloads("connection-status").empty());
  EXPECT_EQ(fx.app->payloads("connection-status").back(),
            R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
}

TEST_F(WithSettingsFile, UnwritableFolderFailsSaveSettingsButKeepsTheValuesInForce) {
  TempHome::write(home.root() / "blocker", "x");
  home.set_xdg((home.root() / "blocker").string());
  AppFixture fx(ws_start());
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  fx.app->clear();
  CommandResult r = fx.run("save_settings", settings_args("direct", "K"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::strerror(ENOTDIR));
  EXPECT_EQ(fx.read(fx.state->settings).protocol, "direct");
  EXPECT_EQ(fx.read(fx.state->settings).api_key, "K");
  EXPECT_TRUE(without(fx.app->events(), "depth-status").empty());  // the running session was not restarted
  EXPECT_TRUE(fx.read(fx.state->connected));
}

TEST_F(WithSettingsFile, ConcurrentDepthAndSettingsSavesKeepBothChangesInAWholeFile) {
  AppFixture fx(ws_start());
  constexpr int kPairs = 500;
  int unreadable = 0, lost = 0;
  for (int i = 0; i < kPairs; ++i) {
    std::uint64_t depth = 10 + static_cast<std::uint64_t>(i % 41);
    std::string remote = "ws://127.0.0.1:1/ws/" + std::to_string(i);
    Json save = settings_args("ws");
    save["remote"] = remote;
    auto a = rt::spawn(fx.runtime.executor(), run_command(&commands::set_depth, fx.state, fx.app, Json{{"depth", depth}}));
    auto b = rt::spawn(fx.runtime.executor(), run_command(&commands::save_settings, fx.state, fx.app, save));
    fx.await(join_both(std::move(a), std::move(b)));

    auto text = TempHome::read(home.settings_file());
    auto saved = text ? parse_saved_settings(*text) : std::nullopt;
    if (!saved) {
      ++unreadable;
    } else if (saved->depth != depth || saved->remote != remote) {
      ++lost;
    }
  }
  EXPECT_EQ(unreadable, 0) << "of " << kPairs << " pairs";
  EXPECT_EQ(lost, 0) << "of " << kPairs << " pairs";
  EXPECT_EQ(fx.read(fx.state->depth), 10u + (kPairs - 1) % 41);
  // Only the file itself is left in its folder: no temporary file survives a save.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.settings_file().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace quillon_gui
