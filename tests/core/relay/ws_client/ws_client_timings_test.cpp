// The client's real pauses and limits, each waited out once on the real clock: the 5-second
// reconnect pause, the 30-second connect limit, the 60-second read limit, the 60-second write limit
// and the 5-second close limit. The other tests run with short ones in their place. The cases run
// side by side, each with a relay and a session of its own, told apart by their symbols, so the
// test takes about as long as its longest wait.
#include "../../timed_log.hpp"
#include "silent_tcp.hpp"
#include "ws_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillon::testing {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const ws_client::detail::WsClientTimings kDefaults;

std::string connected_line(const std::string& symbol) { return "L2 WS connected, subscribed to " + symbol; }

TEST(WsClientTimings, EachRealWaitIsWaitedOutInFull) {
  TimedLog log(kTarget);

  // A refusing relay, tried again after the pause.
  const auto reconnect_pause = [&] {
    FakeWsRelay relay;
    relay.set_handshake(FakeWsRelay::Handshake::Refuse);
    WsSession s;
    s.start(relay.url(), false, "PAUSE");
    ASSERT_TRUE(relay.wait_for_tcp_accepts(2, kDefaults.reconnect_pause + kPatience));
    const auto times = relay.accept_times();
    EXPECT_GE(times.at(1) - times.at(0), 5s);
    EXPECT_TRUE(log.wait_for(info, "L2 WS disconnected for PAUSE, reconnecting in 5s...", 1, kPatience));
  };

  // A relay that takes the TCP connection and never speaks TLS: given up at the limit, then retried
  // after the pause.
  const auto connect_limit = [&] {
    SilentTcp relay;
    WsSession s;
    const auto started = std::chrono::steady_clock::now();
    s.start("wss://127.0.0.1:" + std::to_string(relay.port()) + "/l2", false, "CONNECT");
    const std::string failed = "L2 WS connect failed (wss://127.0.0.1:" + std::to_string(relay.port()) +
                               "/l2): connection attempt timed out after 30 s";
    const auto line = log.wait_for(warn, failed, 1, kDefaults.connect_limit + kPatience);
    ASSERT_TRUE(line) << "no time limit";
    EXPECT_GE(line->at - started, 30s);
    ASSERT_TRUE(eventually([&] { return relay.accepts().size() == 2; }, kDefaults.reconnect_pause + kPatience));
    EXPECT_GE(relay.accepts().at(1) - started, 35s) << "30 s for the attempt, then the 5 s pause";
  };

  // A connection without any traffic for longer than the read limit: neither dropped nor logged.
  const auto read_limit = [&] {
    FakeWsRelay relay;
    WsSession s;
    s.start(relay.url(), false, "QUIET");
    const auto connected = log.wait_for(info, connected_line("QUIET"), 1, kPatience);
    ASSERT_TRUE(connected);
    // Nothing to wait for: only the time passing is the point.
    std::this_thread::sleep_for(62s);
    for (const auto& e : log.entries()) {
      if (e.at > connected->at) {
        EXPECT_EQ(e.message.find("QUIET"), std::string::npos) << e.message;
      }
    }
    EXPECT_EQ(relay.ended_connections(), 0u);
    EXPECT_EQ(relay.tcp_accepts(), 1u);
    relay.send_binary(record(1, depth_at(5)));
    const auto d = s.next(*s.depth);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->position, 5);
  };

  // A relay that stops reading and floods keep-alives: the held-up answer ends the connection at
  // the limit, as a read error does.
  const auto write_limit = [&] {
    FakeWsRelay relay;
    relay.set_handshake(FakeWsRelay::Handshake::FloodWithoutReading);
    relay.set_flood(FakeWsRelay::Flood::Both);
    WsSession s;
    s.start(relay.url("/l2"), false, "WRITE");
    const auto connected = log.wait_for(info, connected_line("WRITE"), 1, kPatience);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(shrink_client_send_buffer(relay));
    ASSERT_TRUE(client_writes_held(relay)) << "the client's writes were never held up";
    const auto failed = log.wait_for(err, "L2 WS error: write timed out after 60 s", 1, kDefaults.write_limit + kPatience);
    ASSERT_TRUE(failed) << "no limit on the held-up write";
    EXPECT_GE(failed->at - connected->at, 60s);
    const auto reconnect = log.wait_for(info, "L2 WS disconnected for WRITE, reconnecting in 5s...", 1, kPatience);
    ASSERT_TRUE(reconnect);
    EXPECT_GE(reconnect->at, failed->at);
  };

  // A relay that sends its Close frame and never ends the connection: given up at the limit.
  const auto close_limit = [&] {
    FakeWsRelay relay;
    relay.set_handshake(FakeWsRelay::Handshake::NeverClose);
    WsSession s;
    s.start(relay.url(), false, "CLOSE");
    ASSERT_TRUE(log.wait_for(info, connected_line("CLOSE"), 1, kPatience));
    ASSERT_TRUE(relay.wait_for_connections(1));
    const auto closed_at = std::chrono::steady_clock::now();
    relay.send_bulk(FakeWsRelay::Bulk{{FakeWsRelay::frame(0x88, std::string("\x0f\xa0", 2) + "maintenance")}});
    const auto reconnect =
        log.wait_for(info, "L2 WS disconnected for CLOSE, reconnecting in 5s...", 1, kDefaults.close_limit + kPatience);
    ASSERT_TRUE(reconnect);
    EXPECT_GE(reconnect->at - closed_at, 5s);
  };

  std::vector<std::thread> cases;
  for (const std::function<void()>& c : {std::function<void()>(reconnect_pause), std::function<void()>(connect_limit),
                                         std::function<void()>(read_limit), std::function<void()>(write_limit),
                                         std::function<void()>(close_limit)}) {
    cases.emplace_back(c);
  }
  for (auto& t : cases) t.join();
}

}  // namespace
}  // namespace quillon::testing
