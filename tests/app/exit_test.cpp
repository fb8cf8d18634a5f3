// The program's exit while a session is live: the window closes, and the runtime ends every task
// still running, with no disconnect first. A trader does this at the end of every day, mostly while
// connected and with data flowing, so it is done here many times in one process: each round must
// end without a crash, a sanitizer report or a leak, and in bounded time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/l2_types.hpp"
#include "test_support/l2_records.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using quillon::L2Message;
using testing::AppFixture;
using testing::connect_args;
using testing::StartValues;

constexpr int kRounds = 50;
// The runtime gives aborted tasks a grace period, then stops regardless: far below this.
constexpr auto kExitLimit = 30s;

// Keeps records flowing to every open connection, as datagrams and as one-way streams, as fast as
// the relay takes them, until it goes (or an hour has passed, so that it cannot outlive a stuck
// test for long).
class Flood {
 public:
  explicit Flood(quic_relay::QuicRelay& relay)
      : thread_([this, &relay] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
          std::uint64_t seq = 0;
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            const double price = 3.0 + 0.01 * static_cast<double>(seq % 50);
            relay.send({quic_relay::Record::datagram(quillon::test_records::encode_envelope(
                            ++seq, L2Message{L2Message::Depth{"ABAT", 0, 0, "bid", price, 100, "NSDQ"}})),
                        quic_relay::Record::stream(quic_relay::framed(quillon::test_records::encode_envelope(
                            ++seq, L2Message{L2Message::Trade{"ABAT", "09:30:01", price, 100, "NSDQ"}})))});
            // Connections whose program ended without a close stay open at the relay until their
            // idle time-out, and each send goes to all of them: on a slow machine an unpaced flood
            // would bury the next round's handshake under its backlog.
            relay.wait_for_sends();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Closes the window of a connected application and tells how long the runtime took to end.
std::chrono::steady_clock::duration exit_now(AppFixture& fx) {
  const auto started = std::chrono::steady_clock::now();
  fx.exit();
  return std::chrono::steady_clock::now() - started;
}

// Every pump of the session ended on its abort, rather than being left behind when the runtime
// stopped waiting.
void expect_pumps_ended(AppFixture& fx) {
  for (auto* slot : {&fx.state->depth_task, &fx.state->trades_task, &fx.state->rtvolume_task, &fx.state->info_task,
                     &fx.state->status_task, &fx.state->luld_task}) {
    auto guard = slot->try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->has_value());
    EXPECT_TRUE((**guard)->is_finished());
  }
}

TEST(ProgramExit, EndsLiveQuicRelaySessions) {
  quic_relay::QuicRelay relay;
  Flood flood(relay);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AppFixture fx(testing::quic_start(relay.url(), "K3y"));
    ASSERT_TRUE(fx.run("connect", connect_args("abat")));
    // Data is flowing through every part of the session: datagrams, one-way streams, the pumps.
    ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
    ASSERT_TRUE(fx.app->wait_for_count("trade-update", 1));
    EXPECT_LT(exit_now(fx), kExitLimit);
    expect_pumps_ended(fx);
  }
}

TEST(ProgramExit, EndsLiveTunnelSessions) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qlog::Capture capture;  // outlives the application: its tasks log while they wind down
    fake_tws::Options market;
    market.simulate = true;  // rows every 50 ms, prints, volume and company information
    fake_tws::Gateway gateway(market);
    quic_relay::QuicRelay relay(quic_relay::tunnel_options({{"ibkr", gateway.port()}}));
    StartValues start;
    start.settings = testing::test_settings("quic-tunnel");
    start.settings.api_key = "K3y-tunnel";
    start.settings.tunnel_quic_url = relay.url();
    start.settings.tunnel_ibkr_host = "gw.example.net:4002";
    AppFixture fx(start);
    ASSERT_TRUE(fx.run("connect", connect_args("abat")));
    ASSERT_TRUE(fx.app->wait_for_count("depth-update", 2));
    EXPECT_LT(exit_now(fx), kExitLimit);
    expect_pumps_ended(fx);
  }
}

}  // namespace
}  // namespace quillon_gui
