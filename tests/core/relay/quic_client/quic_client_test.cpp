// The QUIC relay client: its control lines and URL rules on their own, then against the fake
// relay on loopback: subscribing, records on both carriers, commands, failures, shutdown in each
// state and a receiver that is gone. The 3-second reconnect is waited for in
// quic_client_reconnect_test.cpp only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "quic_session.hpp"
#include "test_support/test_ca.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using ::testing::HasSubstr;

// ---- control lines and reply ---------------------------------------------------------------

TEST(QuicClientLines, CompactJsonWithKeysInOrderAndEscapedTexts) {
  using namespace quic_client;
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {auth_line(std::string("k3y")), "{\"action\":\"auth\",\"api_key\":\"k3y\"}\n"},
      {auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {auth_line(std::string("a\"b\\c\x01")), "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\u0001\"}\n"},
      {subscribe_line("ABAT"), "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n"},
      {subscribe_line("A\"B"), "{\"action\":\"subscribe\",\"symbol\":\"A\\\"B\"}\n"},
      {luld_subscribe_line("ABAT"), "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n"},
      {set_depth_line("ABAT", 25), "{\"action\":\"set_depth\",\"symbol\":\"ABAT\",\"depth\":25}\n"},
      {set_depth_line("ABAT", -2147483647 - 1),
       "{\"action\":\"set_depth\",\"symbol\":\"ABAT\",\"depth\":-2147483648}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(QuicClientLines, ReplyMustHoldOkInDoubleQuotes) {
  EXPECT_TRUE(quic_client::auth_accepted(R"({"status":"ok"})"));
  EXPECT_TRUE(quic_client::auth_accepted(R"(["ok"])"));
  EXPECT_FALSE(quic_client::auth_accepted(R"({"status":"okay"})"));
  EXPECT_FALSE(quic_client::auth_accepted("ok"));
  EXPECT_FALSE(quic_client::auth_accepted(R"({"status":"OK"})"));
}

// ---- URL rules -----------------------------------------------------------------------------

Result<quic_client::Target> resolved(const std::string& url) {
  rt::Runtime runtime(1);
  return rt::block_on(runtime.executor(), quic_client::resolve_url(url));
}

TEST(QuicClientUrl, AddressLiteralsNeedNoLookup) {
  struct Case {
    std::string url;
    std::string address;
    std::string server_name;
  };
  const Case cases[] = {
      {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1"},
      {"quic://[::1]:4433", "[::1]:4433", "::1"},
      {"quic://127.0.0.1:+4433", "127.0.0.1:4433", "127.0.0.1"},  // through the lookup, numerically
      {"quic://127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto target = resolved(c.url);
    ASSERT_TRUE(target.ok()) << c.url << ": " << target.error().message();
    EXPECT_EQ(target->address.to_string(), c.address) << c.url;
    EXPECT_EQ(target->server_name, c.server_name) << c.url;
  }
}

TEST(QuicClientUrl, HostNamesAreLookedUpAndKeptAsServerName) {
  auto target = resolved("quic://localhost:4433");
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(target->server_name, "localhost");
  EXPECT_TRUE(target->address.ip.is_loopback());
  EXPECT_EQ(target->address.port, 4433);
}

TEST(QuicClientUrl, MalformedUrlsNameTheirFault) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https://relay.example:4433", "QUIC URL must start with quic://"},
      {"QUIC://relay.example:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://", "QUIC URL must include port: "},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay.example:44a3", "Invalid port '44a3': invalid digit found in string"},
      {"quic://relay.example:-1", "Invalid port '-1': invalid digit found in string"},
      {"quic://relay.example:+", "Invalid port '+': invalid digit found in string"},
      {"quic://relay.example:65536", "Invalid port '65536': number too large to fit in target type"},
      {"quic://[::1]:99999", "Invalid port '99999': number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto target = resolved(c.url);
    ASSERT_FALSE(target.ok()) << c.url;
    EXPECT_EQ(target.error().message(), c.error) << c.url;
  }
}

// ---- against the relay ---------------------------------------------------------------------

struct SubscribeCase {
  std::optional<std::string> api_key;
  bool luld;
  std::vector<std::string> lines;
  std::string subscribed_line;
};

class QuicClientSubscribe : public ::testing::TestWithParam<SubscribeCase> {};

TEST_P(QuicClientSubscribe, AuthenticatesSubscribesDeliversAndShutsDown) {
  const auto& c = GetParam();
  qlog::Capture capture;
  quic_relay::Options options;
  options.after_subscribe = {quic_relay::Record::datagram(record(1, depth_at(3))),
                             quic_relay::Record::stream(quic_relay::framed(record(2, trade_of(200))))};
  quic_relay::QuicRelay relay(options);
  QuicSession s;
  s.start(relay.url(), c.api_key, c.luld);

  auto d = s.next(*s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 3);
  EXPECT_EQ(d->side, BookSide::Bid);
  EXPECT_EQ(d->exchange, "NSDQ");
  auto t = s.next(*s.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, 200);
  EXPECT_EQ(relay.lines(), c.lines);
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
  EXPECT_TRUE(capture.contains(info, kTarget, c.subscribed_line));

  s.stop();
  ASSERT_TRUE(s.finished());
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(relay.client_closes().front(), (quic_relay::ClientClose{true, 0, "shutdown"}));
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: shutdown signal for ABAT"));
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: clean disconnect for ABAT"));
  EXPECT_EQ(capture.count("L2 QUIC disconnected for ABAT, reconnecting in 3s..."), 0u);
  EXPECT_FALSE(capture.any_contains("k3y"));
}

INSTANTIATE_TEST_SUITE_P(Table, QuicClientSubscribe,
                         ::testing::Values(SubscribeCase{std::string("k3y"),
                                                         false,
                                                         {R"({"action":"auth","api_key":"k3y"})",
                                                          R"({"action":"subscribe","symbol":"ABAT"})"},
                                                         "L2 QUIC: authenticated and subscribed to ABAT"},
                                           SubscribeCase{std::nullopt,
                                                         true,
                                                         {R"({"action":"auth","api_key":""})",
                                                          R"({"action":"subscribe","symbol":"ABAT"})",
                                                          R"({"action":"subscribe_luld","symbol":"ABAT"})"},
                                                         "L2 QUIC: authenticated and subscribed to ABAT (with LULD)"}));

TEST(QuicClient, ReachesARelayOnIpv6) {
  quic_relay::Options options;
  options.host = "::1";
  options.after_subscribe = {quic_relay::Record::datagram(record(1, depth_at(0)))};
  quic_relay::QuicRelay relay(options);
  QuicSession s;
  s.start(relay.url());
  EXPECT_TRUE(s.next(*s.depth));
}

TEST(QuicClient, RecordRulesOnBothCarriers) {
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));

  // A record that fails to decode changes neither the sequence nor any channel.
  relay.send_datagram(record(5, depth_at(5)));
  relay.send_datagram({0x91, 0x01});  // an array, not a map
  relay.send_datagram(record(6, depth_at(6)));
  ASSERT_EQ(s.next(*s.depth)->position, 5);
  ASSERT_EQ(s.next(*s.depth)->position, 6);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : capture.lines())
      if (l.level == debug && l.message.starts_with("Failed to decode QUIC datagram: ")) return true;
    return false;
  }));

  // A gap of two.
  relay.send_datagram(record(9, depth_at(9)));
  ASSERT_EQ(s.next(*s.depth)->position, 9);
  EXPECT_TRUE(capture.contains(warn, kTarget, "L2 QUIC seq gap: 2 messages missed (last=6, got=9)"));

  // The largest record a stream may carry: a record padded to exactly 1,000,000 bytes.
  auto padded = record(10, depth_at(10));
  padded.resize(1'000'000, 0xc0);
  relay.send_stream(quic_relay::framed(padded));
  ASSERT_EQ(s.next(*s.depth)->position, 10);

  // One byte more is refused unread, and the connection goes on.
  auto refused = quic_relay::length_prefix(1'000'001);
  refused.resize(refused.size() + 1'000'001, 0);
  relay.send_stream(refused);
  ASSERT_TRUE(logged(capture, warn, "QUIC reliable stream payload too large: 1000001 bytes"));

  // Two records after one prefix: only the first counts.
  auto first = record(11, depth_at(11));
  auto two = quic_relay::framed(first);
  const auto second = quic_relay::framed(record(12, depth_at(12)));
  two.insert(two.end(), second.begin(), second.end());
  relay.send_stream(two);
  ASSERT_EQ(s.next(*s.depth)->position, 11);

  // A stream whose payload is no record.
  const std::vector<std::uint8_t> junk = {0xc1, 0xc1};
  relay.send_stream(quic_relay::framed(junk));
  relay.send_datagram(record(13, depth_at(13)));
  ASSERT_EQ(s.next(*s.depth)->position, 13);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : capture.lines())
      if (l.level == debug && l.message.starts_with("Failed to decode QUIC stream payload: ")) return true;
    return false;
  }));
  EXPECT_EQ(capture.count("L2 QUIC seq gap: 1 messages missed (last=11, got=13)"), 1u);
  EXPECT_FALSE(s.depth->try_recv().has_value());
  EXPECT_EQ(relay.connection_count(), 1u);
}

TEST(QuicClient, SetDepthCommandsAndAClosedCommandChannel) {
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  ASSERT_TRUE(rt::block_on(s.runtime.executor(), s.commands_tx->send(ControlCommand::set_depth(25))));
  ASSERT_TRUE(relay.wait_for_lines(3));
  EXPECT_EQ(relay.lines()[2], R"({"action":"set_depth","symbol":"ABAT","depth":25})");
  EXPECT_TRUE(logged(capture, debug, "L2 QUIC: sent set_depth 25 for ABAT"));

  s.commands_tx.reset();
  ASSERT_TRUE(logged(capture, debug, "L2 QUIC: command channel closed for ABAT"));
  relay.send_datagram(record(1, depth_at(1)));
  relay.send_stream(quic_relay::framed(record(2, depth_at(2))));
  EXPECT_TRUE(s.next(*s.depth));
  EXPECT_TRUE(s.next(*s.depth));
  EXPECT_EQ(capture.count("L2 QUIC: command channel closed for ABAT"), 1u);
}

TEST(QuicClient, AuthenticationReplies) {
  const std::string ok = R"({"status":"ok"})";
  struct Case {
    const char* what;
    std::string reply;
    bool finish;
    std::string outcome;  // "subscribed", or the connection's error
  };
  const Case cases[] = {
      {"4096 bytes", ok + std::string(4096 - ok.size(), ' ') + "\n", false, "subscribed"},
      {"4097 bytes", ok + std::string(4097 - ok.size(), ' ') + "\n", false, "Response too large"},
      {"carriage return kept", ok + "\r\n", false, "subscribed"},
      {"rejected", "{\"status\":\"denied\"}\n", false, "QUIC auth failed: {\"status\":\"denied\"}"},
      {"okay is no ok", "{\"status\":\"okay\"}\n", false, "QUIC auth failed: {\"status\":\"okay\"}"},
      {"ended early", ok, true, "read_line failed: stream finished early"},
      {"not UTF-8", "\"ok\"\xff\n", false, "invalid UTF-8 at byte 4 of the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qlog::Capture capture;
    quic_relay::Options options;
    options.auth_reply = c.reply;
    options.finish_after_auth_reply = c.finish;
    quic_relay::QuicRelay relay(options);
    QuicSession s;
    auto done = s.run_once(relay.url());
    if (c.outcome == "subscribed") {
      ASSERT_TRUE(relay.wait_for_lines(2));
      EXPECT_EQ(relay.lines()[1], R"({"action":"subscribe","symbol":"ABAT"})");
      s.stop();
      EXPECT_EQ(outcome(done), "ok");
    } else {
      EXPECT_EQ(outcome(done), c.outcome);
      EXPECT_EQ(relay.lines().size(), 1u);
    }
  }
}

TEST(QuicClient, HandshakeFailures) {
  const std::string ca_dir = test_ca::dir();
  {
    quic_relay::Options options;
    options.alpn = "zenthra-tunnel";
    quic_relay::QuicRelay relay(options);
    QuicSession s;
    auto done = s.run_once(relay.url());
    EXPECT_THAT(outcome(done), HasSubstr("did not accept application protocol zenthra-l2"));
    EXPECT_EQ(relay.lines().size(), 0u);
  }
  {
    quic_relay::QuicRelay relay;
    setenv("SSL_CERT_FILE", (ca_dir + "/other-ca.pem").c_str(), 1);
    QuicSession s;
    auto done = s.run_once(relay.url());
    const std::string text = outcome(done);
    setenv("SSL_CERT_FILE", (ca_dir + "/ca.pem").c_str(), 1);
    EXPECT_THAT(text, HasSubstr("The certificate is NOT trusted"));
  }
}

TEST(QuicClient, ReceiverGoneEndsTheConnectionCleanlyWithoutItsOwnClose) {
  quic_relay::QuicRelay relay;
  QuicSession s;
  s.depth.reset();
  auto done = s.run_once(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  relay.send_datagram(record(1, L2Message{L2Message::DepthStatus{"ABAT", "still fine"}}));
  ASSERT_EQ(s.next(*s.depth_status), "still fine");
  relay.send_datagram(record(2, depth_at(0)));
  EXPECT_EQ(outcome(done), "ok");
  // Letting the connection go closes it with the transport's plain code 0, not "shutdown".
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(relay.client_closes().front().reason, "");
}

TEST(QuicClient, PeerCloseIsADatagramSourceFailure) {
  qlog::Capture capture;
  quic_relay::QuicRelay relay;
  QuicSession s;
  auto done = s.run_once(relay.url());
  ASSERT_TRUE(relay.wait_for_lines(2));
  relay.close_connections(3, "maintenance");
  const std::string text = "QUIC datagram read error: closed by peer: application error 3: maintenance";
  EXPECT_EQ(outcome(done), text);
  EXPECT_TRUE(capture.contains(err, kTarget, text));
}

// ---- shutdown in each state ----------------------------------------------------------------

TEST(QuicClientShutdown, BeforeConnect) {
  qlog::Capture capture;
  QuicSession s;
  s.stop();
  s.start("quic://127.0.0.1:9");
  ASSERT_TRUE(s.finished());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC task: shutdown before connect for ABAT"));
}

TEST(QuicClientShutdown, DuringTheHandshake) {
  // A UDP port that takes packets and never answers: the handshake waits.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  qlog::Capture capture;
  QuicSession s;
  s.start("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  // The handshake is under way once the client's first packet arrives; a fixed sleep could stop a
  // client on a busy machine before it had even begun to connect.
  std::array<char, 2048> packet{};
  boost::asio::ip::udp::endpoint from;
  silent.async_receive_from(boost::asio::buffer(packet), from, [](boost::system::error_code, std::size_t) {});
  io.run_for(30s);
  ASSERT_TRUE(io.stopped()) << "no packet from the client within 30 s";
  s.stop();
  ASSERT_TRUE(s.finished());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "L2 QUIC: clean disconnect for ABAT");
}

TEST(QuicClientShutdown, WhileAStreamStallsOrTheReplyNeverComes) {
  // Without a watch on these waits the task would sit out the 30 s idle time-out.
  struct Case {
    const char* what;
    bool answer_auth;
    std::size_t lines_before_stop;
  };
  const Case cases[] = {
      {"stream announced and stalled", true, 2},
      {"authentication never answered", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qlog::Capture capture;
    quic_relay::Options options;
    options.answer_auth = c.answer_auth;
    // Ten bytes of a hundred announced, and the stream left open; a whole record behind it.
    std::vector<std::uint8_t> partial = quic_relay::length_prefix(100);
    partial.resize(partial.size() + 10, 0xa5);
    options.after_subscribe.push_back(quic_relay::Record::open_stream(std::move(partial)));
    options.after_subscribe.push_back(quic_relay::Record::stream(quic_relay::framed(record(1, depth_at(0)))));
    quic_relay::QuicRelay relay(options);
    QuicSession s;
    s.start(relay.url());
    ASSERT_TRUE(relay.wait_for_lines(c.lines_before_stop));
    if (c.answer_auth) {
      ASSERT_TRUE(logged(capture, info, "L2 QUIC: authenticated and subscribed to ABAT"));
    }
    s.stop();
    ASSERT_TRUE(s.finished(10s)) << "the stop waited for the idle time-out";
    ASSERT_TRUE(relay.wait_for_client_closes(1));
    EXPECT_EQ(relay.client_closes().front(), (quic_relay::ClientClose{true, 0, "shutdown"}));
    EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: shutdown signal for ABAT"));
    EXPECT_TRUE(capture.contains(info, kTarget, "L2 QUIC: clean disconnect for ABAT"));
    EXPECT_FALSE(capture.any_contains("connection error"));
  }
}

TEST(QuicClientShutdown, DuringThePause) {
  qlog::Capture capture;
  QuicSession s;
  // The pause cannot begin before the start, so a client that sat it out would end 3 s after this.
  const auto started = std::chrono::steady_clock::now();
  s.start("http://relay.example:4433");
  ASSERT_TRUE(logged(capture, info, "L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
  EXPECT_TRUE(capture.contains(warn, kTarget, "L2 QUIC connection error for ABAT: QUIC URL must start with quic://"));
  s.stop();
  ASSERT_TRUE(s.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the stop ended the pause";
  EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace quillon::testing
