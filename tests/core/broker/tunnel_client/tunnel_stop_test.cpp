// The tunnel's stop against the fake tunnel relay on loopback while its sessions wait: for a name
// server that hangs, for a relay that withholds a reply, for a local client that stays quiet. The
// stop ends them at once, closes the listener before the loop says it shuts down, and nothing
// reaches the relay after it; stop after stop leaves no listener behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../lookup_stand_in.hpp"
#include "../../scoped_timings.hpp"
#include "quillon/detail/tunnel_timings.hpp"
#include "test_support/process_sockets.hpp"
#include "tunnel_bed.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

const std::string kAuthLine = R"({"action":"auth","api_key":"k3y"})";
constexpr const char* kShutDownLine = "Tunnel accept loop shutting down";

using TimingsFor = ScopedTimings<tunnel_client::detail::TunnelTimings, &tunnel_client::detail::replace_timings>;

// Replies waited for far longer than any test runs: only the stop can end those waits.
tunnel_client::detail::TunnelTimings endless_replies() {
  tunnel_client::detail::TunnelTimings t;
  t.reply_timeout = std::chrono::minutes(10);
  return t;
}

// The relay's URL with a host name, which the stand-in resolver answers and the relay's
// certificate names.
std::string named_url(const quic_relay::QuicRelay& relay) { return "quic://localhost:" + std::to_string(relay.port()); }

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string ended_by_stop(const TcpClient& client) {
  return "Tunnel session from " + client.local_text() + " ended: Tunnel has shut down";
}

TEST(TunnelStop, DuringTheLookupEndsItAndNothingReachesTheRelay) {
  qlog::Capture capture;
  tcp_backend::TcpBackend backend;
  quic_relay::QuicRelay relay(Bed::with_backend(tunnel_relay(), backend.port()));
  StandIn resolver(answer_of({"127.0.0.1"}), /*open=*/false);
  TunnelHarness tunnel;
  auto address = tunnel.start(named_url(relay));
  ASSERT_TRUE(address);

  // The first session looks the name up, holding the slot; the second waits for the slot.
  auto looking = TcpClient::connect(*address);
  ASSERT_TRUE(looking);
  ASSERT_TRUE(resolver.started(1));
  auto waiting = TcpClient::connect(*address);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(eventually([&] { return tunnel.accepted_sessions() == 2; }));

  tunnel.stop();
  ASSERT_TRUE(logged(capture, info, kShutDownLine));
  EXPECT_FALSE(connects(*address)) << "the listener still accepts after the loop said it shuts down";
  for (TcpClient* client : {&*looking, &*waiting}) {
    std::string got;
    EXPECT_TRUE(client->reaches_end(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(capture.contains(warn, kTarget, ended_by_stop(*client)));
  }

  // The name server answers at last: the answer is let go.
  resolver.open_gate();
  ASSERT_TRUE(resolver.answered(1));
  // Nothing to wait for but nothing: a bounded wait for the authentication line, which would
  // follow the connection.
  EXPECT_FALSE(relay.wait_for_lines(1, 2s)) << "the API key reached the relay after the stop";
  EXPECT_EQ(relay.connection_count(), 0u) << "a connection was made after the stop";
  for (const char* made : {"Tunnel connecting to ", "Tunnel QUIC connected to ", "Tunnel authenticated with "})
    EXPECT_EQ(tunnel.with_prefix({made}), 0u) << made;
}

// Each stop leaves no listener, no session and no loop behind; only the lookup threads stay, each
// until its name server answers.
TEST(TunnelStop, StopAfterStopWithAHangingResolverLeavesNoListener) {
  constexpr int kCycles = 5;
  qlog::Capture capture;
  quic_relay::QuicRelay relay(tunnel_relay());
  StandIn resolver(answer_of({"127.0.0.1"}), /*open=*/false);
  const std::size_t listeners_before = listening_sockets();
  const std::size_t threads_before = threads();
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    TunnelHarness tunnel;
    auto address = tunnel.start(named_url(relay));
    ASSERT_TRUE(address);
    EXPECT_EQ(listening_sockets(), listeners_before + 1);
    auto client = TcpClient::connect(*address);
    ASSERT_TRUE(client);
    // The name server is asked once: each later cycle's session joins that lookup, still unanswered.
    ASSERT_TRUE(resolver.started(1));
    ASSERT_TRUE(eventually([] { return quic_common::detail::lookup_load().waiters == 1; }));

    tunnel.stop();
    ASSERT_TRUE(eventually([&] { return capture.count(kShutDownLine) == static_cast<std::size_t>(cycle); }));
    EXPECT_EQ(listening_sockets(), listeners_before);
    EXPECT_TRUE(client->reaches_end());
    EXPECT_TRUE(logged(capture, warn, ended_by_stop(*client)));
    EXPECT_EQ(tunnel.ended_sessions(), tunnel.accepted_sessions());
  }
  EXPECT_EQ(quic_common::detail::lookup_load().waiters, 0u) << "a stopped session still waits for its answer";
  resolver.open_gate();
  ASSERT_TRUE(resolver.answered(1));
  EXPECT_TRUE(eventually([&] { return threads() <= threads_before; })) << threads() << " threads, " << threads_before
                                                                       << " before";
  EXPECT_FALSE(relay.wait_for_lines(1, 2s));
  EXPECT_EQ(relay.connection_count(), 0u);
}

// A relay that withholds its reply: to the authentication (the session holds the slot, a second
// one waits for it) or to the service request.
TEST(TunnelStop, WhileTheRelayWithholdsAReplyEndsTheSessionsAtOnce) {
  struct Case {
    const char* name;
    bool answer_auth;
    std::vector<std::string> lines;  // what the relay has been sent before the stop, and in all
  };
  const TimingsFor timings(endless_replies());
  const std::string service = R"({"service":"ibkr"})";
  for (const Case& c : {Case{"authentication", false, {kAuthLine}},
                        Case{"service request", true, {kAuthLine, service, service}}}) {
    SCOPED_TRACE(c.name);
    qlog::Capture capture;
    auto options = tunnel_relay();
    options.answer_auth = c.answer_auth;
    options.answer_service = false;
    Bed bed(options);
    auto first = bed.client();
    ASSERT_TRUE(first);
    ASSERT_TRUE(bed.relay.wait_for_lines(1));
    auto second = bed.client();
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return bed.tunnel.accepted_sessions() == 2; }));
    ASSERT_TRUE(bed.relay.wait_for_lines(c.lines.size()));

    bed.tunnel.stop();
    ASSERT_TRUE(logged(capture, info, kShutDownLine));
    EXPECT_FALSE(connects(bed.address));
    for (TcpClient* client : {&*first, &*second}) {
      EXPECT_TRUE(client->reaches_end());
      EXPECT_TRUE(capture.contains(warn, kTarget, ended_by_stop(*client)));
    }
    // The one connection closes as a stop closes it, and nothing was sent besides.
    ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
    EXPECT_EQ(bed.relay.client_closes(), (std::vector<quic_relay::ClientClose>{{true, 0, "shutdown"}}));
    EXPECT_EQ(bed.relay.connection_count(), 1u);
    EXPECT_EQ(bed.relay.lines(), c.lines);
  }
}

// The local client neither sends nor closes: the stop ends its session all the same. Only the
// stop ends the wait for the client's bytes; the relay's side ends with the stop or with the
// connection's close, whichever reaches the session first.
TEST(TunnelStop, EndsASessionWhoseClientStaysQuiet) {
  qlog::Capture capture;
  Bed bed;
  auto client = bed.client();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->echo("quiet"), "quiet");

  bed.tunnel.stop();
  EXPECT_TRUE(logged_prefix(capture, debug,
                            "Tunnel closed: " + client->local_text() + " (tcp->quic: Err(\"Tunnel has shut down\"), "));
  EXPECT_TRUE(client->reaches_end());
  ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
  EXPECT_EQ(bed.relay.client_closes(), (std::vector<quic_relay::ClientClose>{{true, 0, "shutdown"}}));
}

}  // namespace
}  // namespace quillon::testing
