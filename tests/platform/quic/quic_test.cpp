// The QUIC client against the fake relay, over loopback, with real handshakes.
#include "quic/quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <deque>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "quic_relay/quic_relay.hpp"
#include "test_support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::Task;

struct Target {
  std::string relay_host;
  std::string server_name;
};

class QuicClientTest : public ::testing::Test {
 protected:
  ~QuicClientTest() override { pool_.join(); }

  // Runs a test body on a strand of the pool, as the runtime runs each task, and waits (bounded)
  // for it to end.
  void run(std::function<Task<void>()> body) {
    auto done = asio::co_spawn(asio::make_strand(pool_), body(), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "test body did not finish";
    done.get();
  }

  // Runs a test body with a fresh connection to the relay; a failed handshake fails the test.
  void run_connected(const quic_relay::QuicRelay& relay, std::string server_name,
                     std::function<Task<void>(quic::Connection&)> body) {
    run([&]() -> Task<void> {
      auto conn = co_await connect(relay, server_name);
      if (!conn) {
        ADD_FAILURE() << conn.error().message();
        co_return;
      }
      co_await body(*conn);
    });
  }
  void run_connected(const quic_relay::QuicRelay& relay, std::function<Task<void>(quic::Connection&)> body) {
    run_connected(relay, "localhost", std::move(body));
  }

  Task<quic::Result<quic::Connection>> connect(const quic_relay::QuicRelay& relay,
                                               std::string server_name = "localhost", std::string alpn = "zenthra-l2") {
    auto config = quic::ClientConfig::create(std::move(alpn));
    if (!config) co_return config.error();
    const auto relay_ip = asio::ip::make_address(relay.url().find('[') != std::string::npos ? "::1" : "127.0.0.1");
    auto endpoint =
        quic::Endpoint::bind(pool_.get_executor(), {relay_ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                     : asio::ip::address(asio::ip::address_v6::any()),
                                                    0});
    if (!endpoint) co_return endpoint.error();
    co_return co_await endpoint->connect(*config, {relay_ip, relay.port()}, std::move(server_name));
  }

  // An authentication exchange on a fresh stream: once it is back, the handshake is confirmed
  // on both sides, so a close goes out as an application close.
  static Task<void> round_trip(quic::Connection& conn) {
    auto stream = co_await conn.open_bi();
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      co_return;
    }
    EXPECT_TRUE((co_await stream->send.write_all(std::string_view("{\"action\":\"auth\"}\n"))).ok());
    EXPECT_EQ(co_await read_line(stream->recv), "{\"status\":\"ok\"}");
  }

  // One line from the stream, byte by byte (what the relay client does with its reply).
  static Task<std::string> read_line(quic::RecvStream& recv) {
    std::string line;
    for (;;) {
      std::uint8_t byte = 0;
      auto st = co_await recv.read_exact({&byte, 1});
      if (!st) co_return "error: " + st.error().message();
      if (byte == '\n') co_return line;
      line.push_back(static_cast<char>(byte));
    }
  }

  asio::thread_pool pool_{2};
};

class HandshakeNames : public QuicClientTest, public ::testing::WithParamInterface<Target> {};

TEST_P(HandshakeNames, ConnectsVerifiesAndCarriesTheControlStream) {
  quic_relay::Options options;
  options.host = GetParam().relay_host;
  quic_relay::QuicRelay relay(options);
  run_connected(relay, GetParam().server_name, [&](quic::Connection& conn) -> Task<void> {
    EXPECT_EQ(conn.remote_address().port, relay.port());
    EXPECT_FALSE(conn.close_reason().has_value());
    auto stream = co_await conn.open_bi();
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      co_return;
    }
    auto written = co_await stream->send.write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"k\"}\n"));
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(co_await read_line(stream->recv), "{\"status\":\"ok\"}");
  });
  EXPECT_EQ(relay.lines(), std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"k\"}"});
}

INSTANTIATE_TEST_SUITE_P(Names, HandshakeNames,
                         ::testing::Values(Target{"127.0.0.1", "localhost"}, Target{"127.0.0.1", "127.0.0.1"},
                                           Target{"::1", "::1"}));

TEST_F(QuicClientTest, HandshakeFailuresCarryTheirReason) {
  struct Case {
    const char* what;
    std::string relay_alpn;
    std::string server_name;
    std::string trust;  // SSL_CERT_FILE for this case; empty keeps the test CA
    std::string expected;
  };
  const std::string ca_dir = quillon::test_ca::dir();
  const Case cases[] = {
      {"untrusted issuer", "zenthra-l2", "localhost", ca_dir + "/other-ca.pem", "The certificate is NOT trusted"},
      {"name mismatch", "zenthra-l2", "relay.example", "", "does not match"},
      {"wrong ALPN", "other-protocol", "localhost", "", "did not accept application protocol zenthra-l2"},
  };
  const std::string original = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quic_relay::Options options;
    options.alpn = c.relay_alpn;
    quic_relay::QuicRelay relay(options);
    if (!c.trust.empty()) setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    run([&]() -> Task<void> {
      auto conn = co_await connect(relay, c.server_name);
      if (conn) ADD_FAILURE() << "handshake should have failed";
      if (!conn) {
        EXPECT_NE(conn.error().message().find(c.expected), std::string::npos) << conn.error().message();
      }
    });
    setenv("SSL_CERT_FILE", original.c_str(), 1);
  }
}

TEST_F(QuicClientTest, ConfigAndEndpointErrors) {
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto missing = quic::ClientConfig::create("zenthra-l2");
  setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("/nonexistent/ca.pem"), std::string::npos);

  // 192.0.2.1 is a documentation address, never one of this machine's.
  auto foreign = quic::Endpoint::bind(pool_.get_executor(), {asio::ip::make_address("192.0.2.1"), 0});
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().message().find("could not bind 192.0.2.1:0"), std::string::npos);

  quic_relay::QuicRelay relay;
  run([&]() -> Task<void> {
    auto config = quic::ClientConfig::create("zenthra-l2");
    auto endpoint = quic::Endpoint::bind(pool_.get_executor(), {asio::ip::address_v4::any(), 0});
    auto v6 = co_await endpoint->connect(*config, {asio::ip::make_address("::1"), relay.port()}, "::1");
    EXPECT_FALSE(v6.ok());
    if (!v6) {
      EXPECT_NE(v6.error().message().find("invalid remote address"), std::string::npos);
    }
    auto first = co_await endpoint->connect(*config, {asio::ip::make_address("127.0.0.1"), relay.port()}, "localhost");
    EXPECT_TRUE(first.ok());
    auto second = co_await endpoint->connect(*config, {asio::ip::make_address("127.0.0.1"), relay.port()}, "localhost");
    EXPECT_FALSE(second.ok());
  });
}

// The handshake wait is the config's: an attempt with nothing at the other end fails with
// "timed out" once it has passed, and not before; a wait that is not positive is refused.
TEST_F(QuicClientTest, TheHandshakeWaitIsTheConfigs) {
  EXPECT_EQ(quic::ClientConfig::kHandshakeTimeout, 10s);
  for (const auto bad : {0ms, -1ms}) {
    auto refused = quic::ClientConfig::create("zenthra-l2", bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "handshake timeout must be positive");
  }
  run([&]() -> Task<void> {
    constexpr auto kWait = 300ms;
    auto config = quic::ClientConfig::create("zenthra-l2", kWait);
    auto endpoint = quic::Endpoint::bind(pool_.get_executor(), {asio::ip::address_v4::any(), 0});
    EXPECT_TRUE(config.ok() && endpoint.ok());
    if (!config || !endpoint) co_return;
    const auto start = std::chrono::steady_clock::now();
    // The discard port: nothing answers there.
    auto attempt = co_await endpoint->connect(*config, {asio::ip::make_address("127.0.0.1"), 9}, "localhost");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(attempt.ok());
    if (!attempt) {
      EXPECT_NE(attempt.error().message().find("timed out"), std::string::npos) << attempt.error().message();
    }
    EXPECT_GE(took, kWait);
    EXPECT_LT(took, quic::ClientConfig::kHandshakeTimeout) << "the config's wait, not the default one, ends it";
  });
}

TEST_F(QuicClientTest, DatagramsArriveInOrderAndWaitsWakeOnThem) {
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    EXPECT_FALSE(conn.try_datagram().has_value());
    relay.send({quic_relay::Record::datagram({1}), quic_relay::Record::datagram({2, 2}),
                quic_relay::Record::datagram({3, 3, 3})});
    std::vector<std::vector<std::uint8_t>> got;
    while (got.size() < 3) {
      co_await conn.datagram_ready();
      while (auto d = conn.try_datagram()) got.push_back(std::move(*d));
    }
    EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{1}, {2, 2}, {3, 3, 3}}));

    // Several at once: appended behind what the caller holds, oldest first, never more than asked.
    std::deque<std::vector<std::uint8_t>> held{{0}};
    EXPECT_EQ(conn.try_datagrams(held, 2), 0u);
    relay.send({quic_relay::Record::datagram({4}), quic_relay::Record::datagram({5}),
                quic_relay::Record::datagram({6}), quic_relay::Record::datagram({7}),
                quic_relay::Record::datagram({8})});
    while (held.size() < 6) {
      co_await conn.datagram_ready();
      const std::size_t n = conn.try_datagrams(held, 2);
      EXPECT_GE(n, 1u) << "a wait that ended must leave something to take";
      EXPECT_LE(n, 2u);
    }
    EXPECT_EQ(held, (std::deque<std::vector<std::uint8_t>>{{0}, {4}, {5}, {6}, {7}, {8}}));
    EXPECT_FALSE(conn.try_datagram().has_value());
  });
}

TEST_F(QuicClientTest, OneWayStreamsBeyondTheWindowAndTheStreamLimit) {
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    // Larger than one stream's flow-control window: only returning credit while reading lets it through.
    std::vector<std::uint8_t> big(1'500'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    relay.send_stream(quic_relay::framed(big));
    // More streams than the peer may have open at once: each released stream frees one.
    constexpr int kSmall = 1100;
    std::vector<quic_relay::Record> small;
    for (int i = 0; i < kSmall; ++i)
      small.push_back(quic_relay::Record::stream({0xAA, static_cast<std::uint8_t>(i)}));
    relay.send(std::move(small));

    int seen_small = 0;
    bool seen_big = false;
    while (seen_small < kSmall || !seen_big) {
      co_await conn.uni_ready();
      auto stream = conn.try_accept_uni();
      if (!stream) {
        ADD_FAILURE() << "connection ended: " << conn.close_reason()->message();
        co_return;
      }
      std::array<std::uint8_t, 2> head{};
      auto st = co_await stream->read_exact(head);
      if (!st) {
        ADD_FAILURE() << st.error().message();
        co_return;
      }
      if (head[0] != 0xAA) {  // the big one's length prefix
        std::array<std::uint8_t, 2> rest{};
        EXPECT_TRUE((co_await stream->read_exact(rest)).ok());
        std::vector<std::uint8_t> body(big.size());
        auto read = co_await stream->read_exact(body);
        EXPECT_TRUE(read.ok());
        EXPECT_EQ(body, big);
        seen_big = true;
      } else {
        ++seen_small;
        // Nothing follows the two bytes: the next read sees the end of the stream.
        std::array<std::uint8_t, 1> more{};
        auto end = co_await stream->read_some(more);
        EXPECT_TRUE(end.ok() && *end == 0);
      }
    }
  });
}

TEST_F(QuicClientTest, FramedRecordsComeOffTheirStreamsInOrder) {
  using Kind = quic::FramedRecord::Kind;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> content;
    Kind kind;
    std::uint32_t length;
    std::vector<std::uint8_t> bytes;
  };
  constexpr std::uint32_t kLimit = 1'000'000;
  const std::vector<std::uint8_t> at_limit(kLimit, 0x5A);
  std::vector<std::uint8_t> two = quic_relay::framed(std::vector<std::uint8_t>{1, 2, 3});
  const auto second = quic_relay::framed(std::vector<std::uint8_t>{9, 9});
  two.insert(two.end(), second.begin(), second.end());
  auto short_body = quic_relay::length_prefix(10);
  short_body.insert(short_body.end(), {1, 2, 3});
  const Case cases[] = {
      {"one record", quic_relay::framed(std::vector<std::uint8_t>{7, 8}), Kind::record, 2, {7, 8}},
      {"empty record", quic_relay::framed(std::vector<std::uint8_t>{}), Kind::record, 0, {}},
      {"only the first of two records", two, Kind::record, 3, {1, 2, 3}},
      {"a length at the limit", quic_relay::framed(at_limit), Kind::record, kLimit, at_limit},
      {"a length above the limit", quic_relay::length_prefix(kLimit + 1), Kind::too_large, kLimit + 1, {}},
      {"ends inside the record", short_body, Kind::failed, 0, {}},
      {"ends inside the prefix", {0, 0}, Kind::failed, 0, {}},
  };
  constexpr int kRounds = 20;  // 20 MB of records at the limit: more than the connection window
  // Then more small ones, so that in all there are more streams than the peer may have open at
  // once and credit has to come back in batches.
  constexpr int kFill = 1100;
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    EXPECT_TRUE((co_await conn.take_framed(kLimit, 64)).empty()) << "no stream is waiting yet";
    EXPECT_FALSE(conn.uni_waiting());
    std::vector<quic_relay::Record> records;
    for (int round = 0; round < kRounds; ++round)
      for (const Case& c : cases) records.push_back(quic_relay::Record::stream(c.content));
    for (int i = 0; i < kFill; ++i) records.push_back(quic_relay::Record::stream(cases[0].content));
    relay.send(std::move(records));
    std::vector<quic::FramedRecord> got;
    const std::size_t expected = kRounds * std::size(cases) + kFill;
    while (got.size() < expected) {
      co_await conn.ready();
      if (auto reason = conn.close_reason()) {
        ADD_FAILURE() << "connection ended: " << reason->message();
        co_return;
      }
      // Nothing but streams is sent here, so the wait ended on one.
      EXPECT_TRUE(conn.uni_waiting());
      auto batch = co_await conn.take_framed(kLimit, 64);
      EXPECT_LE(batch.size(), 64u);
      for (auto& r : batch) got.push_back(std::move(r));
    }
    EXPECT_EQ(got.size(), expected);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Case& c = i < kRounds * std::size(cases) ? cases[i % std::size(cases)] : cases[0];
      SCOPED_TRACE(c.what);
      EXPECT_EQ(got[i].kind, c.kind);
      if (c.kind != Kind::failed) {
        EXPECT_EQ(got[i].length, c.length);
      }
      EXPECT_TRUE(got[i].bytes == c.bytes);
    }
    EXPECT_FALSE(conn.uni_waiting());
    EXPECT_FALSE(conn.close_reason().has_value());
  });
}

// A framed stream that stops bringing bytes is given up once it has been silent for the stall
// limit, never before, with what had arrived of it; one behind it that has been as silent goes
// with it, and a whole record behind both comes out after them. Each stalled stream is stopped
// through the transport, so the relay sees it reset.
TEST_F(QuicClientTest, StalledStreamsAreGivenUpOnceSilentForTheStallLimit) {
  using Kind = quic::FramedRecord::Kind;
  using quic_relay::Record;
  constexpr auto kStall = 300ms;
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto partial = quic_relay::length_prefix(100);
    partial.insert(partial.end(), 10, 0xA5);
    const auto sent = std::chrono::steady_clock::now();
    relay.send({Record::open_stream({0, 0}), Record::open_stream(partial),
                Record::stream(quic_relay::framed(std::vector<std::uint8_t>{7, 8}))});
    std::vector<quic::FramedRecord> got;
    std::chrono::steady_clock::time_point first_out;
    while (got.size() < 3) {
      co_await conn.uni_ready();
      if (auto reason = conn.close_reason()) {
        ADD_FAILURE() << "connection ended: " << reason->message();
        co_return;
      }
      auto batch = co_await conn.take_framed(1'000'000, 64, kStall);
      if (got.empty() && !batch.empty()) first_out = std::chrono::steady_clock::now();
      for (auto& r : batch) got.push_back(std::move(r));
    }
    EXPECT_GE(first_out - sent, kStall) << "a stream was given up before it had been silent for the limit";
    if (got.size() != 3) {
      ADD_FAILURE() << got.size() << " records";
      co_return;
    }
    EXPECT_EQ(got[0].kind, Kind::stalled);
    EXPECT_EQ(got[0].received, 2u);
    EXPECT_EQ(got[0].length, 0u);
    EXPECT_EQ(got[1].kind, Kind::stalled);
    EXPECT_EQ(got[1].received, 14u);
    EXPECT_EQ(got[1].length, 100u);
    EXPECT_EQ(got[2].kind, Kind::record);
    EXPECT_EQ(got[2].bytes, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_FALSE(conn.close_reason().has_value());
    // Connected still, so that the relay's resets can be acknowledged and its streams close.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (relay.streams_stopped() < 2 && std::chrono::steady_clock::now() < until) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(relay.streams_stopped(), 2u);
  });
}

// Silence is what counts, not time: a record whose bytes trickle in for longer than the stall
// limit, never pausing for that long, is waited for to its end.
TEST_F(QuicClientTest, AStreamThatKeepsBringingBytesIsReadHoweverLongItTakes) {
  using quic_relay::Record;
  constexpr auto kStall = 1s;
  constexpr int kPieces = 20;
  constexpr auto kPause = 100ms;
  std::vector<std::uint8_t> payload(2 * kPieces);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto first = quic_relay::length_prefix(static_cast<std::uint32_t>(payload.size()));
    first.insert(first.end(), payload.begin(), payload.begin() + 2);
    const auto sent = std::chrono::steady_clock::now();
    relay.send({Record::open_stream(first)});
    std::thread trickle([&] {
      for (int piece = 1; piece < kPieces; ++piece) {
        std::this_thread::sleep_for(kPause);
        const auto at = payload.begin() + 2 * piece;
        relay.continue_streams(std::vector<std::uint8_t>(at, at + 2), piece + 1 == kPieces);
      }
    });
    std::vector<quic::FramedRecord> got;
    while (got.empty() && !conn.close_reason()) {
      co_await conn.uni_ready();
      got = co_await conn.take_framed(1'000'000, 64, kStall);
    }
    trickle.join();
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " records";
      co_return;
    }
    EXPECT_EQ(got[0].kind, quic::FramedRecord::Kind::record);
    EXPECT_EQ(got[0].bytes, payload);
    EXPECT_GT(std::chrono::steady_clock::now() - sent, kStall) << "the record came too fast to show anything";
  });
  EXPECT_EQ(relay.streams_stopped(), 0u);
}

TEST_F(QuicClientTest, WritesLargerThanTheWindowAndReadSome) {
  quic_relay::QuicRelay relay;
  const std::string long_line(3'000'000, 'x');
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto stream = co_await conn.open_bi();
    EXPECT_TRUE((co_await stream->send.write_all(long_line + "\n")).ok());
    EXPECT_TRUE((co_await stream->send.write_all(std::string_view("{\"action\":\"auth\"}\n"))).ok());
    std::string reply;
    std::array<std::uint8_t, 4> chunk{};
    while (reply.find('\n') == std::string::npos) {
      auto n = co_await stream->recv.read_some(chunk);
      if (!n || *n == 0) {
        ADD_FAILURE() << "reply ended early";
        co_return;
      }
      reply.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    EXPECT_EQ(reply, "{\"status\":\"ok\"}\n");
  });
  ASSERT_TRUE(relay.wait_for_lines(2));
  EXPECT_EQ(relay.lines()[0], long_line);
}

TEST_F(QuicClientTest, StreamEndingBeforeTheBytesIsAnError) {
  quic_relay::Options options;
  options.auth_reply = "no line feed";
  options.finish_after_auth_reply = true;
  quic_relay::QuicRelay relay(options);
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto stream = co_await conn.open_bi();
    EXPECT_TRUE((co_await stream->send.write_all(std::string_view("{\"action\":\"auth\"}\n"))).ok());
    EXPECT_EQ(co_await read_line(stream->recv), "error: stream finished early");
  });
}

TEST_F(QuicClientTest, PeerCloseEndsWaitsWithItsReason) {
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto stream = co_await conn.open_bi();
    relay.close_connections(7, "bye");
    co_await conn.datagram_ready();
    co_await conn.uni_ready();
    EXPECT_FALSE(conn.try_datagram().has_value());
    EXPECT_EQ(conn.close_reason().value_or(quic::Error("open")).message(), "closed by peer: application error 7: bye");
    std::uint8_t byte = 0;
    auto read = co_await stream->recv.read_exact({&byte, 1});
    EXPECT_FALSE(read.ok());
    if (!read) {
      EXPECT_EQ(read.error().message(), "closed by peer: application error 7: bye");
    }
    auto write = co_await stream->send.write_all(std::string_view("late\n"));
    EXPECT_FALSE(write.ok());
  });
}

TEST_F(QuicClientTest, LocalCloseAndLastHandleCloseReachThePeer) {
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    co_await round_trip(conn);
    conn.close(0, "shutdown");
  });
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    co_await round_trip(conn);
  });  // the last handle goes out of scope here
  ASSERT_TRUE(relay.wait_for_client_closes(2));
  const auto closes = relay.client_closes();
  EXPECT_TRUE(closes[0].application);
  EXPECT_EQ(closes[0].code, 0u);
  EXPECT_EQ(closes[0].reason, "shutdown");
  EXPECT_TRUE(closes[1].application);
  EXPECT_EQ(closes[1].code, 0u);
  EXPECT_EQ(closes[1].reason, "");
}

TEST_F(QuicClientTest, CancelledWaitsEndAndTheConnectionStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  quic_relay::QuicRelay relay;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    auto stream = co_await conn.open_bi();
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    std::array<std::uint8_t, 1> byte{};
    // Each wait loses the race against the timer and must end, not hang.
    auto r1 = co_await (conn.datagram_ready() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r1.index(), 1u);
    timer.expires_after(50ms);
    auto r2 = co_await (conn.uni_ready() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r2.index(), 1u);
    timer.expires_after(50ms);
    auto r3 = co_await (stream->recv.read_exact(byte) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r3.index(), 1u);
    relay.send_datagram({9});
    co_await conn.datagram_ready();
    EXPECT_EQ(conn.try_datagram(), std::vector<std::uint8_t>{9});
  });
}

// A wait cancelled just as its result comes in (a race lost while bytes arrive, a task aborted as
// the program exits): the cancellation reaches the connection's strand after the operation is over
// and must find nothing there to harm.
TEST_F(QuicClientTest, CancellationsThatCrossACompletionAreHarmless) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kRounds = 3000;
  quic_relay::QuicRelay relay;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      relay.send_stream(quic_relay::framed(std::vector<std::uint8_t>{1, 2, 3}));
      std::this_thread::sleep_for(100us);
    }
  });
  int won = 0;
  int lost = 0;
  run_connected(relay, [&](quic::Connection& conn) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int round = 0; round < kRounds; ++round) {
      // A stream is waiting, so the take goes to the strand and has its records at once there.
      co_await conn.uni_ready();
      timer.expires_after(std::chrono::microseconds(round % 100));
      auto first = co_await (conn.take_framed(64, 1) || timer.async_wait(asio::use_awaitable));
      ++(first.index() == 0 ? won : lost);
    }
    EXPECT_FALSE(conn.close_reason().has_value());
  });
  stop = true;
  flood.join();
  // Both ways of ending were taken: the take first, and the timer first (its cancellation then on
  // its way to the strand while the take ends there).
  EXPECT_GT(won, 0);
  EXPECT_GT(lost, 0);
}

}  // namespace
