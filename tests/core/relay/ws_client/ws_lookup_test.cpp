// The WebSocket client's name lookup against a stand-in for a failing or hanging system resolver: a
// stop and the runtime's end never wait for the resolver, and its answer is read as Asio's resolver
// read it (its error texts, every address tried in turn).
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../../lookup_stand_in.hpp"
#include "ws_session.hpp"

namespace quillon::testing {
namespace {

using name_lookup::Sockets;
using spdlog::level::info;
using spdlog::level::warn;

std::string url_via(const std::string& host, const FakeWsRelay& relay) {
  return "ws://" + host + ":" + std::to_string(relay.port()) + "/l2";
}

// During a DNS outage the user closes the window: the session's stop, then the runtime's end.
// Or the runtime ends under the client with no stop at all.
class WsLookupHanging : public ::testing::TestWithParam<bool> {};

TEST_P(WsLookupHanging, AStopAndTheRuntimesEndReturnWithinTwoSeconds) {
  const bool stop_first = GetParam();
  qlog::Capture capture;
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  StandIn stand_in(answer_of({"127.0.0.1"}), /*open=*/false, Sockets::stream);
  auto s = std::make_unique<WsSession>();
  s->start(url_via("relay.example", relay));
  ASSERT_TRUE(stand_in.started(1));

  if (stop_first) {
    s->stop();
    EXPECT_TRUE(s->finished(2s)) << "the stop waited for the resolver";
    EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown during connect for ABAT"));
  }
  const auto ending = std::chrono::steady_clock::now();
  s->runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s) << "the runtime's end waited for the resolver";
  EXPECT_EQ(stand_in.answered(), 0);
  s.reset();
  EXPECT_EQ(relay.tcp_accepts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, WsLookupHanging, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "StopThenRuntimeEnd" : "RuntimeEndOnly"); });

struct AnswerCase {
  const char* name;
  lookup::LookupAnswer answer;
  std::string failure;  // empty: the client connects
};
class WsLookupAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(WsLookupAnswer, IsReadAsBefore) {
  const AnswerCase& c = GetParam();
  qlog::Capture capture;
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  StandIn stand_in(c.answer, /*open=*/true, Sockets::stream);
  WsSession s;
  const std::string url = url_via("relay.example", relay);
  s.start(url);
  if (c.failure.empty()) {
    EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  } else {
    EXPECT_TRUE(logged(capture, warn, "L2 WS connect failed (" + url + "): " + c.failure));
  }
  EXPECT_EQ(stand_in.hosts(), std::vector<std::string>{"relay.example"});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WsLookupAnswer,
    ::testing::Values(
        AnswerCase{"NoSuchName", {EAI_NONAME, {}}, "name resolution failed: Host not found (authoritative)"},
        AnswerCase{"TryAgain", {EAI_AGAIN, {}}, "name resolution failed: Host not found (non-authoritative), try again later"},
        AnswerCase{"NonRecoverable", {EAI_FAIL, {}}, "name resolution failed: A non-recoverable error occurred during database lookup"},
        AnswerCase{"SystemError", {EAI_SYSTEM, {}, ECONNREFUSED}, "name resolution failed: Connection refused"},
        // Every address in turn: the first that takes the connection, whatever its family.
        AnswerCase{"EveryAddressInTurn", answer_of({"::1", "127.0.0.1"}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsLookup, AnAddressLiteralNeverReachesTheResolver) {
  qlog::Capture capture;
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  StandIn failing({EAI_NONAME, {}}, /*open=*/true, Sockets::stream);
  WsSession s;
  s.start(url_via("127.0.0.1", relay));
  EXPECT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  EXPECT_TRUE(failing.hosts().empty());
}

}  // namespace
}  // namespace quillon::testing
