// The tunnel's parts that need no relay: the lines it writes, the reply reader on a scripted byte
// source, the URL rules it shares with the QUIC relay client, the check that a TCP peer belongs to
// this process (with real loopback sockets and a second process), and the listener's life from
// start to shutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstdio>
#include <deque>
#include <string>

#include "tunnel_support.hpp"

namespace quillon::testing {
namespace {

namespace asio = boost::asio;
using spdlog::level::info;
using spdlog::level::warn;
using Tcp = asio::ip::tcp;

// ---- lines ---------------------------------------------------------------------------------

TEST(TunnelLines, JsonEscapedKeyAndServiceName) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {tunnel_client::auth_line("k3y"), "{\"action\":\"auth\",\"api_key\":\"k3y\"}\n"},
      {tunnel_client::auth_line("a\"b\\c\x01\n\t"), "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\u0001\\n\\t\"}\n"},
      {tunnel_client::auth_line("cl\xc3\xa9/\x7f"), "{\"action\":\"auth\",\"api_key\":\"cl\xc3\xa9/\x7f\"}\n"},
      {tunnel_client::service_line("ibkr"), "{\"service\":\"ibkr\"}\n"},
      {tunnel_client::service_line("x\"y"), "{\"service\":\"x\\\"y\"}\n"},
      {tunnel_client::service_line(""), "{\"service\":\"\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(TunnelMask, EveryOccurrenceOfTheKeyIsMasked) {
  struct Case {
    std::string text;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {R"(Tunnel auth failed: {"error":"bad key k3y"})", "k3y", R"(Tunnel auth failed: {"error":"bad key ***"})"},
      {"k3yk3y and k3y", "k3y", "****** and ***"},
      {"no key here", "k3y", "no key here"},
      {"kk3y3y", "k3y", "k***3y"},
      // A key that the mask itself contains is not masked for ever.
      {"a**b", "*", "a******b"},
      {"nothing to mask", "", "nothing to mask"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_client::mask_key(c.text, c.key), c.expected) << c.text;
}

// ---- reply lines ---------------------------------------------------------------------------

// Bytes handed out one read at a time, then the end of the stream.
struct ScriptedSource {
  std::deque<std::uint8_t> bytes;

  explicit ScriptedSource(const std::string& text) : bytes(text.begin(), text.end()) {}

  rt::Task<quic::Status> read_exact(std::span<std::uint8_t> out) {
    if (bytes.size() < out.size()) {
      bytes.clear();
      co_return quic::Error("stream finished early");
    }
    for (auto& b : out) {
      b = bytes.front();
      bytes.pop_front();
    }
    co_return quic::Done{};
  }

  std::string rest() const { return std::string(bytes.begin(), bytes.end()); }
};

TEST(TunnelReplyLine, ReadsUpToTheLineFeedAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::string outcome;  // the line, or "error: <message>"
    std::string rest;
  };
  const std::string max(4096, 'a');
  const Case cases[] = {
      {"{\"status\":\"ok\"}\nTWS-BYTES", "{\"status\":\"ok\"}", "TWS-BYTES"},
      {"\n\n", "", "\n"},
      {"ok\r\nnext", "ok\r", "next"},
      {" padded \n", " padded ", ""},
      {"\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9", ""},
      {max + "\nX", max, "X"},
      {max + "a\n", "error: Response too large", "\n"},
      {"no line feed", "error: read_line failed: stream finished early", ""},
      {"", "error: read_line failed: stream finished early", ""},
      {"bad \xff byte\n", "error: invalid UTF-8 at byte 4 of the reply", ""},
      {"cut \xc3\n", "error: invalid UTF-8 at byte 4 of the reply", ""},
  };
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    ScriptedSource source(c.input);
    auto line = rt::block_on(runtime.executor(), quic_common::read_line(source));
    EXPECT_EQ(line ? *line : "error: " + line.error().message(), c.outcome) << c.input.substr(0, 40);
    EXPECT_EQ(source.rest(), c.rest) << c.input.substr(0, 40);
  }
}

// ---- URL rules -----------------------------------------------------------------------------

TEST(TunnelUrl, SameRulesAsTheRelayClient) {
  struct Case {
    std::string url;
    std::string outcome;  // "<address> <server name>" or the error
  };
  const Case cases[] = {
      {"quic://127.0.0.1:4433", "127.0.0.1:4433 127.0.0.1"},
      {"quic://[::1]:4433", "[::1]:4433 ::1"},
      {"quic://127.0.0.1:+4433", "127.0.0.1:4433 127.0.0.1"},
      {"quic://localhost:4433", "localhost"},
      {"wss://relay.example:4433", "QUIC URL must start with quic://"},
      {"relay.example:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay.example:4a", "Invalid port '4a': invalid digit found in string"},
      {"quic://relay.example:65536", "Invalid port '65536': number too large to fit in target type"},
      {"quic://no-such-host.invalid:4433", "DNS resolution failed for 'no-such-host.invalid': "},
  };
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    auto target = rt::block_on(runtime.executor(), quic_common::resolve_url(c.url));
    std::string got;
    if (!target)
      got = target.error().message();
    else if (c.outcome == "localhost")
      got = target->server_name;
    else
      got = target->address.to_string() + " " + target->server_name;
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.url << ": " << got;
  }
}

TEST(TunnelUrl, LocalAddressIsTheWildcardOfTheTargetsFamily) {
  const quic::Address v4{asio::ip::make_address("127.0.0.1"), 4433};
  const quic::Address v6{asio::ip::make_address("::1"), 4433};
  EXPECT_EQ(quic_common::local_wildcard_for(v4).to_string(), "0.0.0.0:0");
  EXPECT_EQ(quic_common::local_wildcard_for(v6).to_string(), "[::]:0");
}

// ---- the peer's process --------------------------------------------------------------------

struct Listener {
  asio::io_context io;
  Tcp::acceptor acceptor{io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Tcp::endpoint address() const { return acceptor.local_endpoint(); }
};

TEST(TunnelPeerCheck, OwnConnectionIsRecognised) {
  Listener l;
  Tcp::socket client(l.io);
  client.connect(l.address());
  Tcp::endpoint peer;
  Tcp::socket accepted = l.acceptor.accept(peer);
  EXPECT_EQ(peer, client.local_endpoint());
  EXPECT_TRUE(tunnel_client::peer_is_this_process(peer, l.address()));
  // The same port against another listener address names no socket.
  EXPECT_FALSE(tunnel_client::peer_is_this_process(peer, Tcp::endpoint(l.address().address(), 1)));
}

TEST(TunnelPeerCheck, ClosedPeerCountsAsForeign) {
  Listener l;
  Tcp::endpoint peer;
  {
    Tcp::socket client(l.io);
    client.connect(l.address());
    Tcp::socket accepted = l.acceptor.accept(peer);
    client.close();
    // Until the close has reached the accepted end the kernel may still list the socket.
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    asio::read(accepted, asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_FALSE(tunnel_client::peer_is_this_process(peer, l.address()));
}

TEST(TunnelPeerCheck, ConnectionOfAnotherProcessIsForeign) {
  Listener l;
  ForeignClient other(l.address().port());
  Tcp::endpoint peer;
  l.acceptor.non_blocking(true);
  Tcp::socket accepted(l.io);
  ASSERT_TRUE(eventually(
      [&] {
        boost::system::error_code ec;
        l.acceptor.accept(accepted, peer, ec);
        return !ec;
      },
      30s));
  EXPECT_FALSE(tunnel_client::peer_is_this_process(peer, l.address()));
  accepted.close();
  EXPECT_EQ(other.output(), "");
}

// ---- the listener --------------------------------------------------------------------------

// A URL that fails at once, so that no session holds the slot while the loop shuts down.
constexpr const char* kPortless = "quic://127.0.0.1";

TEST(TunnelListener, BindsLoopbackAndStopsOnShutdown) {
  struct Case {
    const char* name;
    bool drop_sender;
  };
  for (const Case c : {Case{"true sent", false}, Case{"sender gone", true}}) {
    qlog::Capture capture;
    TunnelHarness t;
    auto address = t.start(kPortless);
    ASSERT_TRUE(address) << c.name;
    EXPECT_EQ(address->address().to_string(), "127.0.0.1") << c.name;
    EXPECT_NE(address->port(), 0) << c.name;
    EXPECT_TRUE(capture.contains(info, kTarget, "Tunnel listener bound on 127.0.0.1:" + std::to_string(address->port())))
        << c.name;
    {
      auto client = TcpClient::connect(*address);
      ASSERT_TRUE(client) << c.name;
      // The session's error ends it and closes the connection without a byte.
      std::string got;
      EXPECT_TRUE(client->reaches_end(&got)) << c.name;
      EXPECT_EQ(got, "") << c.name;
      EXPECT_TRUE(logged(capture, warn,
                         "Tunnel session from " + client->local_text() + " ended: QUIC URL must include port: 127.0.0.1"))
          << c.name;
    }

    if (c.drop_sender)
      t.shutdown_tx.reset();
    else
      t.shutdown_tx->send(true);
    EXPECT_TRUE(logged(capture, info, "Tunnel accept loop shutting down")) << c.name;
    EXPECT_TRUE(eventually([&] { return !connects(*address); })) << c.name;
  }
}

TEST(TunnelListener, FalseOnTheWatchKeepsItRunning) {
  qlog::Capture capture;
  TunnelHarness t;
  auto address = t.start(kPortless);
  ASSERT_TRUE(address);
  t.shutdown_tx->send(false);
  t.shutdown_tx->send(false);
  // A connection accepted after the false values shows the loop went on.
  auto client = TcpClient::connect(*address);
  ASSERT_TRUE(client);
  EXPECT_TRUE(logged(capture, spdlog::level::debug, "Tunnel accepted TCP from " + client->local_text()));
  EXPECT_EQ(capture.count("Tunnel accept loop shutting down"), 0u);
}

TEST(TunnelListener, ForeignPeerIsDroppedAtOnce) {
  qlog::Capture capture;
  TunnelHarness t;
  auto address = t.start(kPortless);
  ASSERT_TRUE(address);
  ForeignClient other(address->port());
  // The other process sees its connection closed without a byte.
  EXPECT_EQ(other.output(), "");
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : capture.lines())
      if (line.level == warn && line.message.starts_with("Tunnel refused TCP from 127.0.0.1:") &&
          line.message.ends_with(": not a connection of this program"))
        return true;
    return false;
  }));
  // Refused before anything else: no session error, no connection attempt.
  for (const auto& line : capture.lines()) {
    EXPECT_FALSE(line.message.starts_with("Tunnel session from")) << line.message;
    EXPECT_FALSE(line.message.starts_with("Tunnel connecting to")) << line.message;
  }
}

TEST(TunnelSessions, UrlErrorsEndOnlyTheSession) {
  struct Case {
    std::string url;
    std::string error;  // the start of the session's error
  };
  const Case cases[] = {
      {"https://relay.example:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay.example:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://relay.example:44x", "Invalid port '44x': invalid digit found in string"},
      {"quic://no-such-host.invalid:4433", "DNS resolution failed for 'no-such-host.invalid': "},
  };
  rt::Runtime runtime(1);
  qlog::Capture capture;
  for (const auto& c : cases) {
    TunnelHarness one;
    auto address = one.start(c.url);
    ASSERT_TRUE(address) << c.url;
    // Twice: a failed attempt leaves the tunnel as it was, so the next connection tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto client = TcpClient::connect(*address);
      ASSERT_TRUE(client) << c.url;
      std::string got;
      EXPECT_TRUE(client->reaches_end(&got)) << c.url;
      EXPECT_EQ(got, "") << c.url;
      EXPECT_TRUE(logged_prefix(capture, warn, "Tunnel session from " + client->local_text() + " ended: " + c.error))
          << c.url;
    }
  }
  EXPECT_EQ(capture.count("Tunnel QUIC connection lost, reconnecting..."), 0u);
}

// The report is there before the local client sees its connection close, so a client that saw
// the close can ask why; a newer connection speaks for itself.
TEST(TunnelSessions, FailureIsReportedBeforeTheConnectionCloses) {
  TunnelHarness tunnel;
  auto latest = std::make_shared<tunnel_client::LatestSession>();
  EXPECT_FALSE(latest->failure());
  auto address = tunnel.start("quic://relay.example", "k3y", "ibkr", latest);
  ASSERT_TRUE(address);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto client = TcpClient::connect(*address);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->reaches_end()) << attempt;
    EXPECT_EQ(latest->failure(), "QUIC URL must include port: relay.example") << attempt;
  }

  tunnel_client::LatestSession own;
  const std::uint64_t older = own.begin();
  const std::uint64_t newer = own.begin();
  own.failed(older, "overtaken");
  EXPECT_FALSE(own.failure());
  own.failed(newer, "why");
  EXPECT_EQ(own.failure(), "why");
  (void)own.begin();
  EXPECT_FALSE(own.failure());
}

TEST(TunnelSlot, RefusesNewConnectionsOnceShutDown) {
  qlog::Capture capture;
  rt::Runtime runtime(1);
  auto slot = std::make_shared<tunnel_client::ConnectionSlot>();
  {
    auto guard = slot->try_lock();
    ASSERT_TRUE(guard);
    (*guard)->shut_down = true;
  }
  auto got = rt::block_on(runtime.executor(), tunnel_client::ensure_connection(slot, "quic://127.0.0.1:9", "k3y"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Tunnel has shut down");
  EXPECT_EQ(capture.count("Tunnel connecting to quic://127.0.0.1:9 (127.0.0.1:9)"), 0u);
}

TEST(TunnelSlot, FailedAttemptLeavesTheSlotEmpty) {
  qlog::Capture capture;
  rt::Runtime runtime(1);
  auto slot = std::make_shared<tunnel_client::ConnectionSlot>();
  auto got = rt::block_on(runtime.executor(), tunnel_client::ensure_connection(slot, "quic://relay.example", "k3y"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "QUIC URL must include port: relay.example");
  auto guard = slot->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((*guard)->current);
  EXPECT_FALSE((*guard)->shut_down);
}

// A task may run after the caller's texts have gone: it keeps its own.
TEST(TunnelSlot, ConnectTasksKeepTheirOwnTexts) {
  rt::Runtime runtime(1);
  auto slot = std::make_shared<tunnel_client::ConnectionSlot>();
  const auto made_later = [&] {
    const std::string url = "quic://relay.example.invalid";
    const std::string key = "a key longer than a short string";
    return std::pair{tunnel_client::ensure_connection(slot, url, key), tunnel_client::connect_and_auth(url, key)};
  };
  auto [ensure, connect] = made_later();
  const std::string expected = "QUIC URL must include port: relay.example.invalid";
  auto ensured = rt::block_on(runtime.executor(), std::move(ensure));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), expected);
  auto connected = rt::block_on(runtime.executor(), std::move(connect));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), expected);
}

}  // namespace
}  // namespace quillon::testing
