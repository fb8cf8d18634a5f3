// The tunnel against the fake tunnel relay on loopback (real QUIC and TLS handshakes, the test CA
// through SSL_CERT_FILE) and a TCP backend behind it: the lazy shared connection, authentication
// replies, service replies, bytes both ways with half-close, reconnects, shutdown, an accept
// error, an IPv6 relay, and nothing left behind after reconnects and shutdown.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tunnel_bed.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

const std::string kAuthLine = R"({"action":"auth","api_key":"k3y"})";
const std::string kServiceLine = R"({"service":"ibkr"})";

// ---- the shared connection -----------------------------------------------------------------

TEST(TunnelRelay, FirstTcpConnectionMakesTheConnectionAndCarriesBytes) {
  qlog::Capture capture;
  Bed bed;
  // Starting made no connection.
  EXPECT_EQ(bed.relay.connection_count(), 0u);
  EXPECT_TRUE(bed.relay.lines().empty());

  auto client = bed.client();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->echo("ping"), "ping");
  EXPECT_EQ(bed.relay.connection_count(), 1u);
  // The service line carries the service name and nothing else.
  EXPECT_EQ(bed.relay.lines(), (std::vector<std::string>{kAuthLine, kServiceLine}));

  const std::string port = std::to_string(bed.relay.port());
  EXPECT_TRUE(capture.contains(info, kTarget, "Tunnel connecting to quic://127.0.0.1:" + port + " (127.0.0.1:" + port + ")"));
  EXPECT_TRUE(capture.contains(info, kTarget, "Tunnel QUIC connected to 127.0.0.1:" + port));
  EXPECT_TRUE(capture.contains(info, kTarget, "Tunnel authenticated with quic://127.0.0.1:" + port));
  EXPECT_TRUE(capture.contains(debug, kTarget, "Tunnel accepted TCP from " + client->local_text()));
  EXPECT_TRUE(capture.contains(debug, kTarget,
                               "Tunnel established: " + client->local_text() + " -> quic://127.0.0.1:" + port +
                                   " (service: ibkr)"));
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 0u);

  client->shutdown_send();
  std::string rest;
  EXPECT_TRUE(client->reaches_end(&rest));
  EXPECT_EQ(rest, "END:4");
  EXPECT_TRUE(logged(capture, debug, "Tunnel closed: " + client->local_text() + " (tcp->quic: Ok(4), quic->tcp: Ok(9))"));
  EXPECT_FALSE(capture.any_contains("k3y"));
}

TEST(TunnelRelay, SimultaneousConnectionsShareOneConnectAndAuthentication) {
  Bed bed;
  std::vector<TcpClient> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = bed.client();
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].write("c" + std::to_string(i)));
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i].read(2), "c" + std::to_string(i));
  EXPECT_EQ(bed.relay.connection_count(), 1u);
  EXPECT_EQ(bed.relay.lines(), (std::vector<std::string>{kAuthLine, kServiceLine, kServiceLine}));
  EXPECT_EQ(bed.backend.connection_count(), 2u);
}

TEST(TunnelRelay, ManyConnectionsAtOnceAndOneAfterAnother) {
  Bed bed;
  constexpr int kTogether = 40;
  std::vector<TcpClient> clients;
  for (int i = 0; i < kTogether; ++i) {
    auto c = bed.client();
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  for (int i = 0; i < kTogether; ++i) ASSERT_TRUE(clients[i].write("n" + std::to_string(1000 + i)));
  for (int i = 0; i < kTogether; ++i) EXPECT_EQ(clients[i].read(5), "n" + std::to_string(1000 + i)) << i;
  clients.clear();
  // More streams, one after another, than any stream credit given at the start.
  for (int i = 0; i < 150; ++i) {
    auto c = bed.client();
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->write("x"));
    c->shutdown_send();
    std::string got;
    ASSERT_TRUE(c->reaches_end(&got)) << i;
    ASSERT_EQ(got, "xEND:1") << i;
  }
  EXPECT_EQ(bed.relay.connection_count(), 1u);
}

TEST(TunnelRelay, ClosedConnectionIsMadeAnewByTheNextTcpConnection) {
  qlog::Capture capture;
  Bed bed;
  auto first = bed.client();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->echo("one"), "one");

  bed.relay.close_connections(0, "relay going away");
  // The session on the old connection ends with its copy errors: its client sees the end.
  EXPECT_TRUE(first->reaches_end());

  auto second = bed.client();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->echo("two"), "two");
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(bed.relay.connection_count(), 2u);
  EXPECT_EQ(bed.relay.lines(), (std::vector<std::string>{kAuthLine, kServiceLine, kAuthLine, kServiceLine}));
}

// ---- replies -------------------------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::string reply;
  bool finish;          // the relay ends the authentication stream after its reply
  std::string outcome;  // "ok", or the start of the session's error
};

class TunnelAuthReply : public ::testing::TestWithParam<AuthCase> {};

TEST_P(TunnelAuthReply, DecidesTheSession) {
  const auto& c = GetParam();
  qlog::Capture capture;
  auto options = tunnel_relay();
  options.auth_reply = c.reply;
  options.finish_after_auth_reply = c.finish;
  Bed bed(options);
  auto client = bed.client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write("hi"));
  if (c.outcome == "ok") {
    EXPECT_EQ(client->read(2), "hi");
    return;
  }
  std::string got;
  EXPECT_TRUE(client->reaches_end(&got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(logged_prefix(capture, warn, "Tunnel session from " + client->local_text() + " ended: " + c.outcome));
  // No service request was made, and the slot is as it was: the next connection tries again
  // without "connection lost".
  auto again = bed.client();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reaches_end());
  EXPECT_TRUE(bed.relay.wait_for_connections(2));
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 0u);
  for (const auto& line : bed.relay.lines()) EXPECT_NE(line, kServiceLine);
}

std::string padded(std::size_t length, const std::string& inner) {
  return inner + std::string(length - inner.size(), ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelAuthReply,
    ::testing::Values(AuthCase{"accepted", "{\"status\":\"ok\"}\n", false, "ok"},
                      AuthCase{"ok_anywhere", "[1,\"ok\",{\"x\":\"refused\"}]\n", false, "ok"},
                      AuthCase{"carriage_return_kept", "{\"status\":\"ok\"}\r\n", false, "ok"},
                      AuthCase{"capitals", "{\"status\":\"OK\"}\n", false, "Tunnel auth failed: {\"status\":\"OK\"}"},
                      AuthCase{"refused", "{\"status\":\"error\",\"reason\":\"bad key\"}\n", false,
                               "Tunnel auth failed: {\"status\":\"error\",\"reason\":\"bad key\"}"},
                      AuthCase{"okay_is_not_ok", "{\"status\":\"okay\"}\n", false, "Tunnel auth failed: "},
                      AuthCase{"line_of_4096", padded(4096, "\"ok\"") + "\n", false, "ok"},
                      AuthCase{"line_of_4097", padded(4097, "\"ok\"") + "\n", false, "Response too large"},
                      AuthCase{"closed_before_newline", "{\"status\":\"ok\"}", true, "read_line failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelRelay, RefusedServiceEndsOnlyThatSession) {
  qlog::Capture capture;
  auto options = tunnel_relay();
  options.service_reply = "{\"status\":\"error\",\"reason\":\"unknown service\"}\n";
  Bed bed(options);
  for (int i = 0; i < 2; ++i) {
    auto client = bed.client();
    ASSERT_TRUE(client);
    std::string got;
    EXPECT_TRUE(client->reaches_end(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(logged(capture, warn,
                       "Tunnel session from " + client->local_text() +
                           " ended: Tunnel handshake failed: {\"status\":\"error\",\"reason\":\"unknown service\"}"));
  }
  // The connection stays and is shared.
  EXPECT_EQ(bed.relay.connection_count(), 1u);
  EXPECT_EQ(bed.backend.connection_count(), 0u);
}

TEST(TunnelRelay, BytesThatFollowTheReplyReachTcpUntouched) {
  auto options = tunnel_relay();
  options.service_reply = "{\"status\":\"connected\"}\n";
  options.reply_with_first_bytes = true;
  Bed bed(options, tcp_backend::Options{tcp_backend::Behaviour::Greet, "WELCOME\r\n\x01\x02"});
  auto client = bed.client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->read(11), "WELCOME\r\n\x01\x02");
  ASSERT_EQ(client->echo("after"), "after");
}

// ---- half-close ----------------------------------------------------------------------------

TEST(TunnelRelay, TcpEndOfDataFinishesTheStreamAndRepliesStillArrive) {
  Bed bed;
  auto client = bed.client();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->echo("abc"), "abc");
  client->shutdown_send();
  // The backend saw the end of data and answered after it.
  std::string got;
  EXPECT_TRUE(client->reaches_end(&got));
  EXPECT_EQ(got, "END:3");
  ASSERT_TRUE(bed.backend.wait_for_ended(1));
  EXPECT_EQ(bed.backend.received(), (std::vector<std::string>{"abc"}));
}

TEST(TunnelRelay, StreamEndShutsTcpWritingAndTheOtherWayGoesOn) {
  Bed bed(tunnel_relay(), tcp_backend::Options{tcp_backend::Behaviour::FinishFirst, "DONE-SENDING"});
  auto client = bed.client();
  ASSERT_TRUE(client);
  std::string got;
  EXPECT_TRUE(client->reaches_end(&got));
  EXPECT_EQ(got, "DONE-SENDING");
  // The client can still send, and everything reaches the backend.
  ASSERT_TRUE(client->write("late "));
  ASSERT_TRUE(client->write("bytes"));
  client->shutdown_send();
  ASSERT_TRUE(bed.backend.wait_for_ended(1));
  EXPECT_EQ(bed.backend.received(), (std::vector<std::string>{"late bytes"}));
}

// ---- shutdown and accept errors ------------------------------------------------------------

TEST(TunnelRelay, ShutdownClosesTheLiveConnectionWithShutdown) {
  qlog::Capture capture;
  Bed bed;
  auto client = bed.client();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->echo("x"), "x");

  bed.tunnel.stop();
  EXPECT_TRUE(logged(capture, info, "Tunnel accept loop shutting down"));
  ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
  EXPECT_EQ(bed.relay.client_closes().front(), (quic_relay::ClientClose{true, 0, "shutdown"}));
  // The running session ends with its connection, and the port is closed.
  EXPECT_TRUE(client->reaches_end());
  EXPECT_TRUE(eventually([&] { return !connects(bed.address); }));
}

// The next descriptor this process would get.
int lowest_free_fd() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

TEST(TunnelRelay, AcceptErrorEndsTheListenerAndRunningSessionsGoOn) {
  qlog::Capture capture;
  Bed bed;
  auto running = bed.client();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->echo("before"), "before");

  // A socket made now, connected once no descriptor can be had: the accept fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bed.address.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const bool warned = logged(capture, warn, "Tunnel accept error: Too many open files");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(fd);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(warned);

  EXPECT_TRUE(eventually([&] { return !connects(bed.address); }));
  ASSERT_EQ(running->echo("after"), "after");
  EXPECT_EQ(capture.count("Tunnel accept loop shutting down"), 0u);
  EXPECT_TRUE(bed.relay.client_closes().empty());

  // The stop still ends them, and the connection closes as at any stop.
  bed.tunnel.stop();
  EXPECT_TRUE(logged_prefix(capture, debug, "Tunnel closed: " + running->local_text()));
  EXPECT_TRUE(running->reaches_end());
  ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
  EXPECT_EQ(bed.relay.client_closes().front(), (quic_relay::ClientClose{true, 0, "shutdown"}));
}

// ---- mends ---------------------------------------------------------------------------------

TEST(TunnelRelay, RelayOnIpv6IsReached) {
  auto options = tunnel_relay();
  options.host = "::1";
  std::optional<Bed> bed;
  try {
    bed.emplace(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto client = bed->client();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->echo("six"), "six");
  EXPECT_TRUE(bed->relay.url().starts_with("quic://[::1]:"));
}

// UDP sockets this process holds, by inode.
std::set<std::string> udp_sockets() {
  std::set<std::string> table;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::string row;
    std::getline(in, row);
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      table.insert("socket:[" + f + "]");
    }
  }
  std::set<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && table.count(target)) held.insert(target);
  }
  return held;
}

TEST(TunnelRelay, ReconnectsAndShutdownLeaveNoConnectionOrSocket) {
  qlog::Capture capture;
  Bed bed;
  const auto before = udp_sockets();  // the relay's own
  for (int round = 0; round < 4; ++round) {
    auto client = bed.client();
    ASSERT_TRUE(client) << round;
    ASSERT_EQ(client->echo("r"), "r") << round;
    if (round < 3) {
      bed.relay.close_connections(0, "again");
      ASSERT_TRUE(client->reaches_end()) << round;
    }
  }
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 3u);
  bed.tunnel.stop();
  ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
  // Every connection is gone from the relay, and every client socket from this process once the
  // closing periods are over.
  EXPECT_TRUE(eventually([&] { return bed.relay.open_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return udp_sockets() == before; }, 30s));
}

}  // namespace
}  // namespace quillon::testing
