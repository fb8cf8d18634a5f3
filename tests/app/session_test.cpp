// Whole sessions against the fake relays on loopback: what the page receives from connect to
// disconnect, and how switches and settings replace a running session.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "commands.hpp"
#include "log/log.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/book.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/metrics.hpp"
#include "rt/task.hpp"
#include "temp_home.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using quillon::L2Message;
using quillon::testing::FakeWsRelay;
using testing::AppFixture;
using testing::connect_args;
using testing::Event;
using testing::eventually;
using testing::join_both;
using testing::run_command;
using testing::StartValues;
using testing::without;

std::vector<std::uint8_t> record(std::uint64_t seq, L2Message::Kind kind) {
  return quillon::test_records::encode_envelope(seq, L2Message{std::move(kind)});
}

L2Message::Depth depth_row(std::int32_t position, const char* side, double price, std::int64_t size) {
  return L2Message::Depth{"ABAT", position, 0, side, price, size, "NSDQ"};
}

StartValues ws_session(const FakeWsRelay& relay, bool luld = false) {
  StartValues v;
  v.settings = testing::test_settings("ws");
  v.settings.remote = relay.url("/api/ws/l2");
  v.settings.api_key = "K3y&#1";
  v.luld_enabled = luld;
  return v;
}

// The statistics take one step per refresh, so their values depend on which refresh tick each of
// the two book rows below fell into. Replaying the refreshes the page got, each with the rows its
// update count says were applied, gives the values the last one must show.
quillon::MetricsSnapshot replayed_statistics(const std::vector<std::string>& depth_updates) {
  using quillon::BookSide;
  using quillon::DepthOperation;
  const quillon::DepthUpdate rows[] = {{0, DepthOperation::Insert, BookSide::Bid, 3.25, 500, "NSDQ"},
                                       {0, DepthOperation::Insert, BookSide::Ask, 3.5, 300, "NSDQ"}};
  quillon::MetricsTracker tracker;
  quillon::MetricsSnapshot last;
  for (const auto& payload : depth_updates) {
    quillon::L2Book book("ABAT");
    const std::size_t applied = Json::parse(payload)["update_count"];
    for (std::size_t i = 0; i < applied && i < std::size(rows); ++i) book.apply_update(rows[i]);
    last = tracker.update(quillon::L2Book::aggregate(book.bids, 10, quillon::BookSide::Bid),
                          quillon::L2Book::aggregate(book.asks, 10, quillon::BookSide::Ask), book.best_bid());
  }
  return last;
}

TEST(WebSocketSession, FromConnectToDisconnect) {
  FakeWsRelay relay;
  AppFixture fx(ws_session(relay, /*luld=*/true));
  ASSERT_TRUE(fx.run("connect", connect_args("abat")));
  ASSERT_TRUE(relay.wait_for_texts(2));
  EXPECT_NE(relay.texts()[0].find("\"subscribe\""), std::string::npos);
  EXPECT_NE(relay.texts()[1].find("\"subscribe_luld\""), std::string::npos);

  relay.send_binaries({
      record(1, L2Message::ContractInfo{"ABAT", "Abat Inc.", "Technology", "Software"}),
      record(2, L2Message::Trade{"ABAT", "09:30:01", 3.25, 200, "NSDQ"}),
      record(3, L2Message::DepthStatus{"ABAT", "Depth delayed"}),
      record(4, L2Message::Luld{"ABAT", 3.5, 3.0, "A"}),
  });
  ASSERT_TRUE(fx.app->wait_for_count("luld-update", 1));
  ASSERT_TRUE(fx.app->wait_for_count("trade-update", 1));
  ASSERT_TRUE(fx.app->wait_for_count("depth-status", 1));
  ASSERT_TRUE(fx.app->wait_for_count("company-info", 1));
  relay.send_binaries({record(5, L2Message::RtVolume{"ABAT", 1500.0, 3.2})});
  ASSERT_TRUE(eventually([&] { return fx.read(fx.state->vwap) == 3.2; }));
  relay.send_binaries({record(6, depth_row(0, "bid", 3.25, 500)), record(7, depth_row(0, "ask", 3.5, 300))});
  ASSERT_TRUE(fx.app->wait_until([](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.name == "depth-update" && Json::parse(e.payload)["update_count"] == 2) return true;
    return false;
  }));

  std::vector<Event> events = fx.app->events();
  // A session opens with its status, then its LULD status; other kinds come in no fixed order.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{"connection-status", R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"}));
  EXPECT_EQ(events[1], (Event{"luld-connection-status", R"({"connected":true})"}));
  EXPECT_EQ(fx.app->payloads("company-info"),
            std::vector<std::string>{R"({"long_name":"Abat Inc.","industry":"Technology","category":"Software"})"});
  EXPECT_EQ(fx.app->payloads("trade-update"),
            std::vector<std::string>{R"({"time":"09:30:01","price":3.25,"size":200,"exchange":"NSDQ"})"});
  EXPECT_EQ(fx.app->payloads("depth-status"), std::vector<std::string>{R"("Depth delayed")"});
  EXPECT_EQ(fx.app->payloads("luld-update"),
            std::vector<std::string>{R"({"symbol":"ABAT","limit_up":3.5,"limit_down":3.0,"indicator":null})"});
  const std::vector<std::string> depth_updates = fx.app->payloads("depth-update");
  const std::string& last = depth_updates.back();
  EXPECT_TRUE(last.starts_with(R"({"bids":[{"price":3.25,"total_size":500,"exchanges":[["NSDQ",500]]}],)"
                               R"("asks":[{"price":3.5,"total_size":300,"exchanges":[["NSDQ",300]]}],)"
                               R"("spread":0.25,"best_bid":3.25,"best_ask":3.5,"update_count":2,"pressure":)"))
      << last;
  EXPECT_TRUE(last.ends_with(R"(,"total_volume":1500.0,"vwap":3.2})")) << last;
  const Json shown = Json::parse(last);
  const quillon::MetricsSnapshot expected = replayed_statistics(depth_updates);
  EXPECT_EQ(shown["pressure"], expected.pressure);
  EXPECT_EQ(shown["pressure_z"].is_null(), !expected.pressure_z.has_value());
  if (expected.pressure_z) {
    EXPECT_EQ(shown["pressure_z"], *expected.pressure_z);
  }
  EXPECT_EQ(shown["cum100"], expected.cum100);
  EXPECT_EQ(shown["cum20"], expected.cum20);
  EXPECT_EQ(shown["cum5"], expected.cum5);
  EXPECT_EQ(shown["upticks"], expected.upticks);
  EXPECT_EQ(shown["downticks"], expected.downticks);
  EXPECT_EQ(fx.state_json()["company_info"]["long_name"], "Abat Inc.");

  fx.app->clear();
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_TRUE(relay.wait_for_ended(1));
  // The stop produced the command's status alone, never the depth pump's "feed ended" one.
  EXPECT_EQ(without(fx.app->events(), "luld-connection-status"),
            (std::vector<Event>{{"connection-status", R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fx.app->count("connection-status"), 1u);
  EXPECT_EQ(fx.app->window()->titles().back(), "ztL2 v" + version_text());
}

TEST(WebSocketSession, AFloodWithinAFewTicksIsCoalesced) {
  FakeWsRelay relay;
  AppFixture fx(ws_session(relay));
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  ASSERT_TRUE(relay.wait_for_texts(1));
  std::vector<std::vector<std::uint8_t>> flood;
  for (int i = 0; i < 500; ++i) flood.push_back(record(i + 1, depth_row(i % 20, i % 2 ? "ask" : "bid", 3.0 + i % 20, 100 + i)));
  // No record can be applied before this point, nor refreshed after the wait below has seen the last one.
  const auto sent = std::chrono::steady_clock::now();
  relay.send_binaries(std::move(flood));
  ASSERT_TRUE(fx.app->wait_until(
      [](const std::vector<Event>& evs) {
        for (const auto& e : evs)
          if (e.name == "depth-update" && Json::parse(e.payload)["update_count"] == 500) return true;
        return false;
      },
      60s));
  const auto elapsed = std::chrono::steady_clock::now() - sent;
  // Refreshes are taken on the 100 ms grid without catching up, so a span of n ticks holds at most
  // n + 1 of them, however slowly the 500 records arrive; a refresh per record would show here.
  constexpr auto kRefreshPeriod = 100ms;
  const auto elapsed_ticks = static_cast<std::size_t>((elapsed + kRefreshPeriod - 1ns) / kRefreshPeriod);
  std::size_t refreshes = 0;
  for (const auto& p : fx.app->payloads("depth-update")) refreshes += Json::parse(p)["update_count"] > 0;
  EXPECT_LE(refreshes, elapsed_ticks + 1) << "over " << std::chrono::duration<double>(elapsed).count() << " s";
}

TEST(WebSocketSession, TurningLuldOnReconnectsWithTheLuldSubscription) {
  FakeWsRelay relay;
  AppFixture fx(ws_session(relay));
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  ASSERT_TRUE(relay.wait_for_texts(1));
  ASSERT_TRUE(fx.run("set_luld_enabled", Json{{"enabled", true}}));
  ASSERT_TRUE(relay.wait_for_connections(2));
  ASSERT_TRUE(relay.wait_for_texts(3));
  EXPECT_NE(relay.texts()[2].find("\"subscribe_luld\""), std::string::npos);
  EXPECT_TRUE(relay.wait_for_ended(1));  // the first session's connection was stopped
  EXPECT_EQ(fx.app->count("connection-status"), 2u);
  EXPECT_TRUE(fx.app->wait_until([](const std::vector<Event>& evs) {
    return !evs.empty() && evs.back() == Event{"luld-connection-status", R"({"connected":true})"};
  }));
}

// The page may send "set_luld_enabled" right behind a "connect", so that the switch changes while
// the new session is being set up, before it counts as connected and so without a reconnect. However
// the two meet, the page is never told the band is live unless the relay was asked for it.
TEST(WebSocketSession, LuldTurnedOnRightBehindAConnectIsReportedLiveOnlyWhenSubscribed) {
  constexpr int kRounds = 40;
  int told_live_unsubscribed = 0;
  for (int round = 0; round < kRounds; ++round) {
    qlog::Capture capture;
    FakeWsRelay relay;
    AppFixture fx(ws_session(relay));  // LULD off
    const rt::Executor ex = fx.runtime.executor();
    auto connecting = rt::spawn(ex, run_command(&commands::connect, fx.state, fx.app, connect_args("ABAT")));
    auto turning_on = rt::spawn(ex, run_command(&commands::set_luld_enabled, fx.state, fx.app, Json{{"enabled", true}}));
    fx.await(join_both(std::move(connecting), std::move(turning_on)));
    // The session in place has sent what it subscribes to; its LULD pump has long started by then.
    ASSERT_TRUE(eventually([&] { return capture.any_contains("L2 WS connected, subscribed to ABAT"); }, 10s));

    bool told_live = false;
    for (const std::string& p : fx.app->payloads("luld-connection-status")) told_live |= Json::parse(p)["connected"] == true;
    if (!told_live) continue;
    // The request may still be on its way to the relay.
    const bool subscribed = eventually(
        [&] {
          for (const std::string& t : relay.texts())
            if (t.find("\"subscribe_luld\"") != std::string::npos) return true;
          return false;
        },
        5s);
    told_live_unsubscribed += !subscribed;
  }
  EXPECT_EQ(told_live_unsubscribed, 0) << "of " << kRounds << " rounds";
}

TEST(WebSocketSession, SavingSettingsMovesTheSessionToTheNewRelay) {
  testing::TempHome home;
  FakeWsRelay first;
  FakeWsRelay second;
  AppFixture fx(ws_session(first));
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  ASSERT_TRUE(first.wait_for_connections(1));
  Json args{{"remote", second.url("/ws")},   {"apiKey", ""},
            {"protocol", "ws"},               {"quicUrl", "quic://127.0.0.1:1"},
            {"tunnelQuicUrl", "quic://127.0.0.1:1"}, {"tunnelIbkrHost", ""}};
  ASSERT_TRUE(fx.run("save_settings", args));
  ASSERT_TRUE(second.wait_for_connections(1));
  EXPECT_TRUE(first.wait_for_ended(1));
  second.send_binaries({record(1, L2Message::Trade{"ABAT", "10:00:00", 3.3, 10, ""})});
  ASSERT_TRUE(fx.app->wait_for_count("trade-update", 1));
  EXPECT_EQ(fx.app->count("connection-status"), 2u);
}

// The old session's volume pump may still be taking volume records when a switch stops it: the new
// session's books carry its own volume and VWAP, zero until its own first volume record.
TEST(WebSocketSession, TheNewSessionsBooksCarryOnlyItsOwnVolumeAndVwap) {
  FakeWsRelay relay;
  AppFixture fx(ws_session(relay));
  ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
  ASSERT_TRUE(relay.wait_for_connections(1));
  std::vector<std::vector<std::uint8_t>> records;
  for (std::uint64_t seq = 1; seq <= 300; ++seq)
    records.push_back(record(seq, L2Message::RtVolume{"ABAT", 1000.0 + static_cast<double>(seq), 3.2}));
  records.push_back(record(301, depth_row(0, "bid", 3.25, 500)));
  relay.send_binaries(records);
  ASSERT_TRUE(eventually([&] { return fx.read(fx.state->vwap) == 3.2; }));
  relay.send_binaries(std::move(records));  // still arriving while the session is replaced

  ASSERT_TRUE(fx.run("connect", connect_args("MSFT")));
  ASSERT_TRUE(relay.wait_for_connections(2));
  // The books of the new session: those after its "connection-status".
  const auto new_books = [&] {
    std::vector<Json> books;
    bool seen = false;
    for (const auto& e : fx.app->events()) {
      if (e.name == "connection-status" && Json::parse(e.payload)["symbol"] == "MSFT") seen = true;
      if (seen && e.name == "depth-update") books.push_back(Json::parse(e.payload));
    }
    return books;
  };
  relay.send_binaries({record(1, depth_row(0, "bid", 20.0, 100))});
  ASSERT_TRUE(eventually([&] { return !new_books().empty(); }));
  EXPECT_EQ(new_books().front()["total_volume"], 0.0);
  EXPECT_EQ(new_books().front()["vwap"], 0.0);
  relay.send_binaries({record(2, L2Message::RtVolume{"MSFT", 900.0, 20.5})});
  ASSERT_TRUE(eventually([&] { return fx.read(fx.state->vwap) == 20.5; }));
  relay.send_binaries({record(3, depth_row(1, "bid", 19.99, 100))});
  ASSERT_TRUE(eventually([&] { return new_books().size() >= 2; }));
  EXPECT_EQ(new_books().back()["total_volume"], 900.0);
  EXPECT_EQ(new_books().back()["vwap"], 20.5);
}

// A disconnect can land at any step of a wss attempt; the relay client gives the attempt up and
// the attempt finishes after the client's task has gone. Each round leaves those attempts time to
// run on inside the runtime, where the address sanitizer sees any use of freed state.
TEST(WebSocketSession, DisconnectingDuringATlsConnectIsClean) {
  qlog::Capture capture;
  const auto session_to = [](const std::string& remote) {
    StartValues start;
    start.settings = testing::test_settings("ws");
    start.settings.remote = remote;
    start.settings.api_key = "K3y&#1";
    return start;
  };
  {
    // Every attempt is held in its opening handshake.
    FakeWsRelay hanging;
    hanging.set_handshake(FakeWsRelay::Handshake::Hang);
    AppFixture fx(session_to(hanging.url("/api/ws/l2")));
    constexpr std::size_t kRounds = 3;
    for (std::size_t round = 1; round <= kRounds; ++round) {
      ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
      ASSERT_TRUE(hanging.wait_for_tcp_accepts(round));
      ASSERT_TRUE(fx.run("disconnect"));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fx.app->count("connection-status"), 2 * kRounds);
    EXPECT_TRUE(eventually([&] { return capture.count("L2 WS task: shutdown during connect for ABAT") == kRounds; }));
  }
  std::string unreachable;
  {
    FakeWsRelay gone;
    // A name goes through the system's resolver: some rounds stop the attempt while it resolves,
    // others during the refused TCP connects or the pause after them.
    unreachable = "wss://localhost:" + std::to_string(gone.port()) + "/api/ws/l2";
  }
  AppFixture fx(session_to(unreachable));
  const std::chrono::microseconds delays[] = {0us,   0us,   25us,  50us,  75us,  100us, 150us, 200us,
                                              300us, 400us, 600us, 800us, 1ms,   1500us, 2ms};
  for (const auto delay : delays) {
    ASSERT_TRUE(fx.run("connect", connect_args("ABAT")));
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(fx.run("disconnect"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fx.app->count("connection-status"), 2 * std::size(delays));
  EXPECT_FALSE(fx.read(fx.state->connected));
}

TEST(QuicSession, FromConnectToDisconnect) {
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  AppFixture fx(testing::quic_start(relay.url(), "K3y&#1"));
  ASSERT_TRUE(fx.run("connect", connect_args(" abat")));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "quillon_gui",
                               "L2 GUI: connecting via QUIC to " + relay.url() + " for ABAT"));
  ASSERT_TRUE(relay.wait_for_lines(3));
  std::vector<std::string> lines = relay.lines();
  EXPECT_NE(lines[0].find(R"("api_key":"K3y&#1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("symbol":"ABAT")"), std::string::npos);
  EXPECT_NE(lines[2].find("subscribe_luld"), std::string::npos);
  EXPECT_FALSE(capture.any_contains("K3y&#1"));

  relay.send({quic_relay::Record::datagram(record(1, depth_row(0, "bid", 3.25, 500))),
              quic_relay::Record::stream(quic_relay::framed(record(2, L2Message::Trade{"ABAT", "09:30:01", 3.25, 200, "NSDQ"})))});
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  ASSERT_TRUE(fx.app->wait_for_count("trade-update", 1));
  EXPECT_EQ(fx.app->events().at(0),
            (Event{"connection-status", R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})"}));
  EXPECT_EQ(Json::parse(fx.app->payloads("depth-update").at(0))["best_bid"], 3.25);

  fx.app->clear();
  ASSERT_TRUE(fx.run("disconnect"));
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(relay.client_closes()[0].reason, "shutdown");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fx.app->payloads("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
}

}  // namespace
}  // namespace quillon_gui
