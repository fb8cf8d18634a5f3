// A reconnect (the LULD switch, a save of the settings) that the page sends right behind a switch
// of symbol, or behind a switch and a disconnect, meets the sequences those started at any of
// their steps. However they meet, the session left running is the one the page asked for last:
// its symbol is the one the relay was subscribed to, the one in the title and the one in the last
// "connection-status", and after a disconnect nothing runs at all.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "commands.hpp"
#include "rt/task.hpp"
#include "temp_home.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using quillon::testing::FakeWsRelay;
using testing::AppFixture;
using testing::connect_args;
using testing::eventually;
using testing::run_command;
using testing::StartValues;

enum class Request { Connect, Disconnect };
enum class Reconnect { Luld, SaveSettings };

struct Case {
  const char* name;
  std::vector<Request> requests;  // in the order the page sends them
  Reconnect reconnect;            // sent after the last of them, with a delay
  bool ends_connected;            // to the symbol of the connect
};

const Case kCases[] = {
    {"switch, then the LULD switch", {Request::Connect}, Reconnect::Luld, true},
    {"switch, then a save of the settings", {Request::Connect}, Reconnect::SaveSettings, true},
    {"switch, disconnect, then the LULD switch", {Request::Connect, Request::Disconnect}, Reconnect::Luld, false},
    {"disconnect, switch, then a save of the settings",
     {Request::Disconnect, Request::Connect},
     Reconnect::SaveSettings,
     true},
};

// From the moment the switch has drawn its ticket to the reconnect's start: the old session's stop
// takes from a few hundred microseconds to a few milliseconds, so these land before, during and
// after it, most of them early, where a reconnect still finds the old session in place.
const std::chrono::microseconds kDelays[] = {0us,   0us,   25us,  50us,  100us, 150us, 200us,
                                             300us, 400us, 600us, 800us, 1600us, 3200us};
constexpr int kRoundsPerDelay = 2;

// Waits without giving the thread up, so that even the shortest delay is kept.
void spin_for(std::chrono::microseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
}

template <class F>
bool spin_until(F done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done())
    if (std::chrono::steady_clock::now() >= until) return false;
  return true;
}

// The symbols the relay's connections still open were subscribed to.
std::multiset<std::string> fed_symbols(const FakeWsRelay& relay) {
  std::vector<std::string> of(relay.connections() + 1);
  for (const auto& f : relay.received()) {
    if (f.kind != FakeWsRelay::Frame::Kind::Text || f.connection >= of.size()) continue;
    const Json j = Json::parse(f.data, nullptr, false);
    if (j.is_object() && j.value("action", "") == "subscribe") of[f.connection] = j.value("symbol", "");
  }
  std::multiset<std::string> open;
  for (std::size_t c = 1; c < of.size(); ++c)
    if (relay.is_open(c)) open.insert(of[c]);
  return open;
}

Json settings_to(const FakeWsRelay& relay) {
  return Json{{"remote", relay.url("/ws")},         {"apiKey", ""},          {"protocol", "ws"},
              {"quicUrl", "quic://127.0.0.1:1"},     {"tunnelQuicUrl", "quic://127.0.0.1:1"},
              {"tunnelIbkrHost", ""}};
}

TEST(ReconnectRace, AReconnectRightBehindASwitchKeepsTheSymbolThePageAskedForLast) {
  testing::TempHome home;
  FakeWsRelay relay;
  StartValues start;
  start.settings = testing::test_settings("ws");
  start.settings.remote = relay.url("/ws");
  AppFixture fx(start);
  const rt::Executor ex = fx.runtime.executor();
  const char* const symbols[] = {"AAA", "BBB"};

  for (const Case& c : kCases) {
    int wrong = 0;
    int rounds = 0;
    std::string first_wrong;
    for (const auto delay : kDelays) {
      for (int k = 0; k < kRoundsPerDelay; ++k, ++rounds) {
        const std::string from = symbols[rounds % 2];
        const std::string to = symbols[(rounds + 1) % 2];
        ASSERT_TRUE(fx.run("connect", connect_args(from)));
        fx.app->clear();

        std::vector<rt::JoinHandle> running;
        for (const Request r : c.requests) {
          const std::uint64_t before = fx.state->tickets_issued.load();
          running.push_back(r == Request::Connect
                                ? rt::spawn(ex, run_command(&commands::connect, fx.state, fx.app, connect_args(to)))
                                : rt::spawn(ex, run_command(&commands::disconnect, fx.state, fx.app, nullptr)));
          // Each request has drawn its ticket before the next is sent: their order is the page's.
          // Watched without a pause, so that the delay below starts right then.
          ASSERT_TRUE(spin_until([&] { return fx.state->tickets_issued.load() > before; }));
        }
        spin_for(delay);
        if (c.reconnect == Reconnect::Luld) {
          const bool luld = fx.read(fx.state->luld_enabled);
          running.push_back(rt::spawn(
              ex, run_command(&commands::set_luld_enabled, fx.state, fx.app, Json{{"enabled", !luld}})));
        } else {
          running.push_back(rt::spawn(ex, run_command(&commands::save_settings, fx.state, fx.app, settings_to(relay))));
        }
        for (auto& task : running) fx.await(task.join());

        const std::multiset<std::string> wanted =
            c.ends_connected ? std::multiset<std::string>{to} : std::multiset<std::string>{};
        // The stopped sessions' connections end, and the last one's opens, in their own time.
        const bool feed_agrees = eventually([&] { return fed_symbols(relay) == wanted; }, 10s);
        const bool connected = fx.read(fx.state->connected);
        const std::optional<std::string> symbol = fx.read(fx.state->symbol);
        const std::vector<std::string> titles = fx.app->window()->titles();
        const std::vector<std::string> statuses = fx.app->payloads("connection-status");
        const Json last_status = statuses.empty() ? Json() : Json::parse(statuses.back());
        const bool agrees =
            feed_agrees && connected == c.ends_connected && !titles.empty() &&
            titles.back() == (c.ends_connected ? connected_title(to) : idle_title()) && last_status.is_object() &&
            last_status["connected"] == c.ends_connected && (!c.ends_connected || symbol == to) &&
            (!c.ends_connected || last_status["symbol"] == to);
        if (!agrees) {
          ++wrong;
          if (first_wrong.empty()) {
            std::string fed;
            for (const auto& s : fed_symbols(relay)) fed += s + " ";
            first_wrong = "delay " + std::to_string(delay.count()) + " us, " + from + " to " + to + ": fed [" + fed +
                          "], connected " + std::to_string(connected) + ", symbol " + symbol.value_or("none") +
                          ", title " + (titles.empty() ? std::string("none") : titles.back()) + ", last status " +
                          last_status.dump();
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << c.name << ": " << wrong << " of " << rounds << " rounds left another session; first: "
                        << first_wrong;
  }
}

}  // namespace
}  // namespace quillon_gui
