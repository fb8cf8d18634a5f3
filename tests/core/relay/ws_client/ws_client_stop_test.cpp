// Stops that come right behind a write, or in the middle of a long one, against a relay that reads
// everything: a write the kernel has taken but whose completion has not run yet, or one the relay
// is taking, is no write held up by the relay, so the stop ends the connection with the client's
// Close frame, never with a reset. A relay that has stopped reading loses the connection once the
// stop's grace is over, long before the closing handshake's limit.
#include "fault_proxy/tcp_proxy.hpp"
#include "quillon/detail/ws_tcp_progress.hpp"
#include "ws_session.hpp"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstddef>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace quillon::testing {
namespace {

using ws_client::detail::bytes_acknowledged;

constexpr std::size_t kRounds = 300;
constexpr auto kStep = std::chrono::microseconds(5);
constexpr std::size_t kSteps = 60;

struct StopCase {
  std::string name;
  FakeWsRelay::Transport transport;

  friend void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
};

class WsClientStopAfterWrite : public ::testing::TestWithParam<StopCase> {};
class WsClientStopDuringALongWrite : public ::testing::TestWithParam<StopCase> {};
class WsClientStopOfAHeldUpWrite : public ::testing::TestWithParam<StopCase> {};
class WsClientStopOfAWriteToASlowRelay : public ::testing::TestWithParam<StopCase> {};

bool close_without_code_on(const FakeWsRelay& relay, std::size_t connection) {
  const auto frames = relay.received();
  return std::any_of(frames.begin(), frames.end(),
                     [&](const auto& f) { return f.connection == connection && is_close_without_code(f); });
}

// Far more than the client sends before its subscribe message (the TLS handshake, the upgrade
// request), far less than that message.
constexpr std::uint64_t kUnderWay = 256 * 1024;

TEST_P(WsClientStopAfterWrite, TheRelayGetsTheCloseFrameEveryTime) {
  FakeWsRelay relay(GetParam().transport);
  std::vector<std::size_t> reset;  // rounds whose connection ended without the Close frame
  for (std::size_t round = 1; round <= kRounds; ++round) {
    WsSession s;
    s.start(relay.url("/l2"));
    // The subscribe message is in: the client is at its loop, or about to be.
    ASSERT_TRUE(relay.wait_for_frames([&](const std::vector<FakeWsRelay::Frame>& frames) {
      return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.connection == round; });
    })) << "round " << round;
    ASSERT_TRUE(rt::block_on(s.runtime.executor(), s.commands_tx->send(ControlCommand::set_depth(25))));
    // The stop lands anywhere from before the client has taken the command to after its write:
    // a few microseconds further on each round.
    const auto stop_at = std::chrono::steady_clock::now() + kStep * (round % kSteps);
    while (std::chrono::steady_clock::now() < stop_at) {
    }
    s.stop();
    ASSERT_TRUE(s.finished()) << "round " << round;
    ASSERT_TRUE(relay.wait_for_ended(round)) << "round " << round;
    if (!close_without_code_on(relay, round)) reset.push_back(round);
  }
  EXPECT_TRUE(reset.empty()) << reset.size() << " of " << kRounds
                             << " stops ended without the Close frame, the first in round " << reset.front();
}

TEST_P(WsClientStopDuringALongWrite, LetsTheWriteEndAndClosesTheConnection) {
  // Room for the whole message on a busy machine: a write that goes on is never cut short here.
  auto timings = short_pause();
  timings.stop_grace = 20s;
  const WsClientTimingsFor longer(timings);
  FakeWsRelay relay(GetParam().transport);
  // A subscribe message far larger than the sockets' buffers: the relay takes it in many turns.
  const std::string symbol(8 * 1024 * 1024, 'L');
  qlog::Capture capture;
  WsSession s;
  s.start(relay.url("/l2"), false, symbol);
  ASSERT_TRUE(relay.wait_for_connections(1));
  const auto fds = client_fds_to(relay.port());
  ASSERT_EQ(fds.size(), 1u);
  // Looked at without a pause: the whole message may take only milliseconds.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (bytes_acknowledged(fds.front()).value_or(0) < kUnderWay && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_GE(bytes_acknowledged(fds.front()).value_or(0), kUnderWay) << "the subscribe message was never on its way";
  s.stop();
  ASSERT_TRUE(s.finished());
  ASSERT_TRUE(relay.wait_for_ended(1));
  const auto texts = relay.texts();
  ASSERT_EQ(texts.size(), 1u) << "the subscribe message was cut short";
  EXPECT_EQ(texts.front(), R"({"action":"subscribe","symbol":")" + symbol + R"("})");
  EXPECT_TRUE(close_without_code_on(relay, 1)) << "the connection ended without the Close frame";
  EXPECT_TRUE(
      capture.contains(spdlog::level::info, kTarget, "L2 WS task: shutdown signal for " + symbol + ", closing"));
}

TEST_P(WsClientStopOfAHeldUpWrite, ResetsTheConnectionOnceTheGraceIsOver) {
  // Far longer than anything here: a relay that never reads would keep the closing handshake on it.
  auto timings = short_pause();
  timings.close_limit = 120s;
  const WsClientTimingsFor shortened(timings);
  FakeWsRelay relay(GetParam().transport);
  relay.set_handshake(FakeWsRelay::Handshake::FloodWithoutReading);
  relay.set_flood(FakeWsRelay::Flood::Nothing);
  WsSession s;
  s.start(relay.url("/l2"), false, std::string(32 * 1024 * 1024, 'A'));
  ASSERT_TRUE(relay.wait_for_connections(1));
  ASSERT_TRUE(shrink_client_send_buffer(relay));
  ASSERT_TRUE(client_writes_held(relay)) << "the client's writes were never held up";
  const auto port = client_port_to(relay);
  ASSERT_TRUE(port);

  const auto stopped = std::chrono::steady_clock::now();
  s.stop();
  ASSERT_TRUE(relay.wait_for_ended(1)) << "the relay still holds the connection";
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, timings.stop_grace);
  ASSERT_TRUE(s.finished());
  // A reset, which leaves nothing in the kernel.
  EXPECT_TRUE(eventually([&] { return !kernel_holds(*port, relay.port()); }))
      << "the connection from port " << *port << " is left in the kernel:\n" << kernel_lines_to(relay.port());
}

// A relay behind a slow link takes the subscribe message for several times the stop's grace, a
// piece at a time: it is reading, so the stop lets it take the rest and the Close frame after it.
TEST_P(WsClientStopOfAWriteToASlowRelay, LetsItTakeTheWriteAndTheCloseFrame) {
  // The real grace: a relay that takes nothing for as long has stopped reading, on a busy machine too.
  auto timings = short_pause();
  timings.close_limit = 60s;
  const WsClientTimingsFor shortened(timings);
  FakeWsRelay relay(GetParam().transport);
  fault_proxy::TcpProxyOptions link;
  link.server_port = relay.port();
  link.faults.bytes_per_second = 2 * 1024 * 1024;
  link.buffer_limit = 64 * 1024;
  fault_proxy::TcpFaultProxy proxy(link);
  // About four seconds through the link, far more than the kernels' buffers between the two take:
  // eight graces.
  const std::string symbol(8 * 1024 * 1024, 'W');
  WsSession s;
  const std::string scheme = GetParam().transport == FakeWsRelay::Transport::Tls ? "wss://" : "ws://";
  s.start(scheme + proxy.address() + "/l2", false, symbol);
  ASSERT_TRUE(proxy.wait_for_accepts(1));
  std::vector<int> fds;
  ASSERT_TRUE(eventually([&] { return (fds = client_fds_to(proxy.port())).size() == 1; }));
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (bytes_acknowledged(fds.front()).value_or(0) < kUnderWay && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(bytes_acknowledged(fds.front()).value_or(0), kUnderWay) << "the subscribe message was never on its way";

  const auto stopped = std::chrono::steady_clock::now();
  s.stop();
  ASSERT_TRUE(relay.wait_for_ended(1, 60s));
  ASSERT_TRUE(s.finished());
  EXPECT_GT(std::chrono::steady_clock::now() - stopped, 2 * timings.stop_grace) << "the write was over at once";
  const auto texts = relay.texts();
  ASSERT_EQ(texts.size(), 1u) << "the subscribe message was cut short";
  EXPECT_EQ(texts.front().size(), symbol.size() + 34);
  EXPECT_TRUE(close_without_code_on(relay, 1)) << "the connection ended without the Close frame";
}

const auto kTransports = ::testing::Values(StopCase{"plain", FakeWsRelay::Transport::Plain},
                                           StopCase{"tls", FakeWsRelay::Transport::Tls});
const auto kName = [](const auto& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Transports, WsClientStopAfterWrite, kTransports, kName);
INSTANTIATE_TEST_SUITE_P(Transports, WsClientStopDuringALongWrite, kTransports, kName);
INSTANTIATE_TEST_SUITE_P(Transports, WsClientStopOfAHeldUpWrite, kTransports, kName);
INSTANTIATE_TEST_SUITE_P(Transports, WsClientStopOfAWriteToASlowRelay, kTransports, kName);

}  // namespace
}  // namespace quillon::testing
