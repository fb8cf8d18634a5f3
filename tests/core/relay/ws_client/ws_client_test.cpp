// The WebSocket relay client against the fake relay on loopback: subscribing, the relay's
// messages, control commands, failures, shutdown in each state and a receiver that is gone.
// Nothing here waits out the real pauses and limits: ws_client_reconnect_test.cpp and
// ws_client_timings_test.cpp do, and the tests that go past one here shorten it.
#include "ws_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::testing {
namespace {

using Frame = FakeWsRelay::Frame;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const std::string kReconnectLine = "L2 WS disconnected for ABAT, reconnecting in 5s...";

std::size_t count_kind(const std::vector<Frame>& frames, Frame::Kind kind) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.kind == kind;
  return n;
}

// The client logs its connection before the relay has necessarily taken it in, and a message the
// relay sends before that reaches nobody: this waits for both ends.
::testing::AssertionResult connected_at_both_ends(const qlog::Capture& capture, FakeWsRelay& relay) {
  if (!logged(capture, info, "L2 WS connected, subscribed to ABAT"))
    return ::testing::AssertionFailure() << "the client never logged its connection";
  if (!relay.wait_for_connections(1)) return ::testing::AssertionFailure() << "the relay never took the connection in";
  return ::testing::AssertionSuccess();
}

// The client's own Close frame reached the relay, once, without a status code.
::testing::AssertionResult closed_without_code(FakeWsRelay& relay) {
  if (!relay.wait_for_frames([](const auto& f) { return count_kind(f, Frame::Kind::Close) == 1; }))
    return ::testing::AssertionFailure() << "no single Close frame came";
  for (const auto& f : relay.received()) {
    if (f.kind == Frame::Kind::Close && !is_close_without_code(f))
      return ::testing::AssertionFailure() << "the Close frame carries a code or a reason";
  }
  return ::testing::AssertionSuccess();
}

// ----------------------------------------------------------------------------------------------

TEST(WsClientMask, HidesEveryApiKeyValueAndNothingElse) {
  struct Case {
    std::string url;
    std::string masked;
  };
  const Case cases[] = {
      {"wss://relay.example/l2?api_key=abc123", "wss://relay.example/l2?api_key=***"},
      {"wss://relay.example/l2?depth=5&api_key=abc123&x=1", "wss://relay.example/l2?depth=5&api_key=***&x=1"},
      {"wss://relay.example/l2?api_key=a&api_key=b", "wss://relay.example/l2?api_key=***&api_key=***"},
      // The key's text elsewhere in the URL is not the parameter: only the parameter is masked.
      {"wss://k3y.example/k3y?user=k3y&api_key=k3y", "wss://k3y.example/k3y?user=k3y&api_key=***"},
      {"wss://relay.example/l2?my_api_key=abc&api_key=abc%26d", "wss://relay.example/l2?my_api_key=abc&api_key=***"},
      // The connect sequence appends after a fragment when the URL has no "?": still masked.
      {"wss://relay.example/l2#top?api_key=abc", "wss://relay.example/l2#top?api_key=***"},
      {"wss://relay.example/l2?api_key=abc#frag", "wss://relay.example/l2?api_key=***#frag"},
      {"wss://relay.example/l2?api_key=", "wss://relay.example/l2?api_key="},
      {"wss://relay.example/l2", "wss://relay.example/l2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_client::mask_api_key(c.url), c.masked) << c.url;
}

// ----------------------------------------------------------------------------------------------

struct SubscribeCase {
  FakeWsRelay::Transport transport;
  bool luld;
  std::vector<std::string> sent;
  std::string connected_line;
};

class WsClientSubscribe : public ::testing::TestWithParam<SubscribeCase> {};

TEST_P(WsClientSubscribe, SendsTheSubscribeMessagesAndLogsTheConnection) {
  const auto& c = GetParam();
  qlog::Capture capture;
  FakeWsRelay relay(c.transport);
  WsSession s;
  s.start(relay.url("/l2"), c.luld);
  ASSERT_TRUE(logged(capture, info, c.connected_line));
  ASSERT_TRUE(relay.wait_for_texts(c.sent.size()));
  relay.send_text(R"({"type":"Ping"})");
  ASSERT_TRUE(relay.wait_for_texts(c.sent.size() + 1));
  auto sent = relay.texts();
  sent.pop_back();
  EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsClientSubscribe,
    ::testing::Values(
        SubscribeCase{FakeWsRelay::Transport::Tls, false, {R"({"action":"subscribe","symbol":"ABAT"})"},
                      "L2 WS connected, subscribed to ABAT"},
        SubscribeCase{FakeWsRelay::Transport::Tls, true,
                      {R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"subscribe_luld","symbol":"ABAT"})"},
                      "L2 WS connected, subscribed to ABAT (with LULD)"},
        // "ws://" connects without TLS.
        SubscribeCase{FakeWsRelay::Transport::Plain, true,
                      {R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"subscribe_luld","symbol":"ABAT"})"},
                      "L2 WS connected, subscribed to ABAT (with LULD)"}));

// The client's own end of its relay connection: the socket of this process whose peer is the
// relay's port (the relay's accepted socket has the client's port as its peer instead).
std::optional<int> client_socket_to(std::uint16_t relay_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == relay_port) return fd;
  }
  return std::nullopt;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

class WsClientKeepAlive : public ::testing::TestWithParam<FakeWsRelay::Transport> {};

TEST_P(WsClientKeepAlive, TheRelayConnectionProbesADeadPeer) {
  qlog::Capture capture;
  FakeWsRelay relay(GetParam());
  WsSession s;
  s.start(relay.url("/l2"));
  ASSERT_TRUE(relay.wait_for_texts(1));
  auto fd = client_socket_to(relay.port());
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(int_option(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPIDLE), ws_client::keepalive::kIdleSeconds);
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPINTVL), ws_client::keepalive::kIntervalSeconds);
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPCNT), ws_client::keepalive::kProbes);
}

INSTANTIATE_TEST_SUITE_P(Transports, WsClientKeepAlive,
                         ::testing::Values(FakeWsRelay::Transport::Tls, FakeWsRelay::Transport::Plain));

TEST(WsClient, SymbolIsWrittenAsAJsonString) {
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  WsSession s;
  s.start(relay.url(), false, "A\"B\\C");
  ASSERT_TRUE(relay.wait_for_texts(1));
  EXPECT_EQ(relay.texts().front(), R"({"action":"subscribe","symbol":"A\"B\\C"})");
}

// ----------------------------------------------------------------------------------------------

TEST(WsClient, DispatchesEveryKindOfRecord) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));

  L2Message::Snapshot snap{"ABAT", {SnapshotEntry{0, "bid", 3.24, 100, "NSDQ"}, SnapshotEntry{1, "ask", 3.23, 50, ""}},
                           {SnapshotEntry{0, "ask", 3.27, 300, "ARCA"}}};
  relay.send_binary(record(1, L2Message{L2Message::Depth{"ABAT", 4, 2, "ask", 3.3, 700, "EDGX"}}));
  relay.send_binary(record(2, trade_of(200)));
  relay.send_binary(record(3, L2Message{L2Message::RtVolume{"ABAT", 1250000.0, 3.2411}}));
  relay.send_binary(record(4, L2Message{L2Message::ContractInfo{"ABAT", "Abat Holdings Inc", "Industrial", "Metals"}}));
  relay.send_binary(record(5, L2Message{snap}));
  relay.send_binary(record(6, L2Message{L2Message::DepthStatus{"ABAT", "Depth data delayed"}}));
  relay.send_binary(record(7, L2Message{L2Message::Luld{"ABAT", 3.58, 2.93, std::string("A")}}));

  auto d = s.next(*s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 4);
  EXPECT_EQ(d->operation, DepthOperation::Delete);
  EXPECT_EQ(d->side, BookSide::Ask);
  EXPECT_EQ(d->price, 3.3);
  EXPECT_EQ(d->size, 700);
  EXPECT_EQ(d->exchange, "EDGX");

  auto t = s.next(*s.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "14:30:05");
  EXPECT_EQ(t->size, 200);
  EXPECT_EQ(t->exchange, "ARCA");

  auto v = s.next(*s.volume);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->total_volume, 1250000.0);
  EXPECT_EQ(v->vwap, 3.2411);

  auto ci = s.next(*s.company);
  ASSERT_TRUE(ci && *ci);
  EXPECT_EQ((*ci)->long_name, "Abat Holdings Inc");
  EXPECT_EQ((*ci)->category, "Metals");

  // Bids first; each row's side comes from the entry itself.
  std::vector<std::pair<std::int32_t, BookSide>> rows;
  for (int i = 0; i < 3; ++i) {
    auto row = s.next(*s.depth);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->operation, DepthOperation::Insert);
    rows.emplace_back(row->position, row->side);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::int32_t, BookSide>>{
                      {0, BookSide::Bid}, {1, BookSide::Ask}, {0, BookSide::Ask}}));

  EXPECT_EQ(s.next(*s.depth_status), std::optional<std::string>("Depth data delayed"));
  auto band = s.next(*s.luld);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->limit_up, 3.58);
  EXPECT_EQ(band->limit_down, 2.93);
  for (const auto& line : capture.lines()) EXPECT_FALSE(line.message.starts_with("L2 seq gap")) << line.message;
}

TEST(WsClient, WarnsOfSequenceGapsAndIgnoresRecordsThatDoNotDecode) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));

  relay.send_binary(record(5, depth_at(0)));
  // A record that fails to decode moves neither the last-seen number nor any channel.
  relay.send_binary(std::vector<std::uint8_t>{0x93, 0x01, 0x02, 0x03});
  relay.send_binary(record(6, depth_at(1)));
  relay.send_binary(record(9, depth_at(2)));
  for (int position = 0; position < 3; ++position) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->position, position);
  }
  EXPECT_TRUE(logged(capture, warn, "L2 seq gap: 2 messages missed (last=6, got=9)"));
  std::size_t gaps = 0, decode_failures = 0;
  for (const auto& line : capture.lines()) {
    gaps += line.message.starts_with("L2 seq gap");
    if (line.message.starts_with("Failed to decode msgpack L2 message: ")) {
      ++decode_failures;
      EXPECT_EQ(line.level, debug);
      EXPECT_EQ(line.target, kTarget);
    }
  }
  EXPECT_EQ(gaps, 1u);
  EXPECT_EQ(decode_failures, 1u);
  EXPECT_FALSE(s.depth->try_recv());
}

TEST(WsClient, AFullChannelHoldsTheConnectionBackAndLosesNothing) {
  FakeWsRelay relay;
  WsSession s(/*depth_capacity=*/1);
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  std::vector<std::vector<std::uint8_t>> records;
  for (int i = 0; i < 300; ++i) records.push_back(record(static_cast<std::uint64_t>(i + 1), depth_at(i)));
  relay.send_binaries(std::move(records));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 300; ++i) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->position, i);
  }
}

// Many frames to a TLS record, as a busy relay writes them: every record arrives, in order, through
// a depth channel of one slot that holds the loop back after each record, and the relay's Close
// behind them ends the connection only after the last of them.
class WsClientBursts : public ::testing::TestWithParam<FakeWsRelay::Transport> {};

TEST_P(WsClientBursts, FramesPackedIntoLargeWritesArriveInOrderBeforeTheRelaysClose) {
  qlog::Capture capture;
  FakeWsRelay relay(GetParam());
  WsSession s(/*depth_capacity=*/1);
  s.start(relay.url("/l2"));
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  // Sizes from a few bytes of exchange text to 70 kB, so frames of all three length forms cross
  // the TLS records' edges; 3000 records are many times what the reader may hold ahead.
  constexpr std::size_t kTotal = 3000;
  std::vector<std::vector<std::uint8_t>> records;
  for (std::size_t i = 0; i < kTotal; ++i) {
    const std::size_t exchange = i % 100 == 99 ? 70000 : i % 10 == 9 ? 300 : 4;
    records.push_back(record(i + 1, L2Message{L2Message::Depth{"ABAT", static_cast<std::int32_t>(i % 40), 1, "ask",
                                                                3.30, static_cast<std::int64_t>(i + 1),
                                                                std::string(exchange, 'x')}}));
  }
  relay.send_bulk(FakeWsRelay::in_bulk(records));
  relay.send_close(1000, "bye");
  for (std::size_t i = 0; i < kTotal; ++i) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d) << "record " << i + 1 << " never came";
    ASSERT_EQ(d->size, static_cast<std::int64_t>(i + 1)) << "out of order";
  }
  ASSERT_TRUE(logged(capture, info, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
  EXPECT_FALSE(s.depth->try_recv());
  for (const auto& l : capture.lines()) EXPECT_FALSE(l.message.starts_with("L2 seq gap")) << l.message;
}

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Everything the client has to handle, already at hand in one write: records, a Ping frame, a
// text Ping, and a record in three fragments with a Ping frame between two of them. What is read
// in one go is handled in the order it came, and the frames that need an answer get it.
TEST_P(WsClientBursts, ControlFramesAndFragmentsAmidABurstAreHandledInOrder) {
  FakeWsRelay relay(GetParam());
  WsSession s;
  s.start(relay.url("/l2"));
  ASSERT_TRUE(relay.wait_for_texts(1));
  constexpr std::int32_t kTotal = 200;
  std::string burst;
  for (std::int32_t i = 0; i < kTotal; ++i) {
    const std::string rec = bytes_of(record(static_cast<std::uint64_t>(i + 1), depth_at(i)));
    if (i == 50) burst += FakeWsRelay::frame(0x89, "mid-burst");
    if (i == 100) burst += FakeWsRelay::frame(0x81, R"({"type":"Ping"})");
    if (i == 150) {
      const std::size_t third = rec.size() / 3;
      burst += FakeWsRelay::frame(0x02, std::string_view(rec).substr(0, third));
      burst += FakeWsRelay::frame(0x00, std::string_view(rec).substr(third, third));
      burst += FakeWsRelay::frame(0x89, "between fragments");
      burst += FakeWsRelay::frame(0x80, std::string_view(rec).substr(2 * third));
      continue;
    }
    burst += FakeWsRelay::frame(0x82, rec);
  }
  FakeWsRelay::Bulk bulk;
  bulk.writes.push_back(std::move(burst));
  relay.send_bulk(std::move(bulk));
  for (std::int32_t i = 0; i < kTotal; ++i) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d) << "record " << i + 1 << " never came";
    ASSERT_EQ(d->position, i) << "out of order";
  }
  ASSERT_TRUE(relay.wait_for_texts(2));
  EXPECT_EQ(relay.texts().at(1), R"({"action":"pong"})");
  ASSERT_TRUE(relay.wait_for_frames([](const auto& f) { return count_kind(f, Frame::Kind::Pong) == 2; }));
  std::vector<std::string> payloads;
  for (const auto& f : relay.received()) {
    if (f.kind == Frame::Kind::Pong) payloads.push_back(f.data);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"mid-burst", "between fragments"}));
  EXPECT_EQ(relay.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, WsClientBursts,
                         ::testing::Values(FakeWsRelay::Transport::Tls, FakeWsRelay::Transport::Plain));

// A pump that takes nothing: the client reads a bounded stretch ahead of its waiting send (64
// messages or 1 MiB) and leaves the rest with the relay; once the pump drains, everything follows
// in order.
TEST(WsClient, AStalledPumpStopsTheReadingAfterABoundedStretch) {
  FakeWsRelay relay;
  WsSession s(/*depth_capacity=*/1);
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_texts(1));
  // 40 MB, several times what the two sockets' buffers take on loopback.
  constexpr std::size_t kTotal = 800;
  std::vector<std::vector<std::uint8_t>> records;
  for (std::size_t i = 0; i < kTotal; ++i) {
    records.push_back(record(i + 1, L2Message{L2Message::Depth{"ABAT", 1, 1, "ask", 3.30, static_cast<std::int64_t>(i + 1),
                                                                std::string(50000, 'x')}}));
  }
  relay.send_bulk(FakeWsRelay::in_bulk(records));
  // That nothing more goes through takes a wait: a client that reads without limit has taken all
  // 40 MB off the relay well within it.
  EXPECT_FALSE(relay.wait_until_sent(3s)) << "the relay wrote everything: the client read it all ahead";
  for (std::size_t i = 0; i < kTotal; ++i) {
    auto d = s.next(*s.depth);
    ASSERT_TRUE(d) << "record " << i + 1 << " never came";
    ASSERT_EQ(d->size, static_cast<std::int64_t>(i + 1)) << "out of order";
  }
}

// ----------------------------------------------------------------------------------------------

TEST(WsClient, AnswersTextMessagesByTheirType) {
  struct Case {
    std::string text;
    bool pong;
    std::optional<std::string> debug_line;  // absent: no line at all
  };
  const Case cases[] = {
      {R"({"type":"Ping"})", true, std::nullopt},
      {R"({"type":"Ping","ts":17})", true, std::nullopt},
      {R"({"type":"ping"})", false, R"(L2 WS unknown text message: {"type":"ping"})"},
      {R"({"type":"Status","message":"feed ok"})", false,
       R"(L2 WS status message: {"type":"Status","message":"feed ok"})"},
      {R"({"hello":1})", false, R"(L2 WS unknown text message: {"hello":1})"},
      {R"({"type":7})", false, R"(L2 WS unknown text message: {"type":7})"},
      {R"(["Ping"])", false, R"(L2 WS unknown text message: ["Ping"])"},
      {"not json at all", false, std::nullopt},
      {R"({"type":"Ping")", false, std::nullopt},
  };
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(connected_at_both_ends(capture, relay));
  std::size_t pongs = 0;
  for (const auto& c : cases) {
    capture.clear();
    relay.send_text(c.text);
    // A Ping behind each case shows that the case itself has been handled and the connection is up.
    relay.send_text(R"({"type":"Ping"})");
    pongs += (c.pong ? 1 : 0) + 1;
    ASSERT_TRUE(relay.wait_for_texts(1 + pongs)) << c.text;
    std::vector<qlog::Line> lines;
    for (auto& line : capture.lines()) {
      if (line.target == kTarget) lines.push_back(line);
    }
    if (c.debug_line) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].level, debug);
      EXPECT_EQ(lines[0].message, *c.debug_line);
    } else {
      EXPECT_TRUE(lines.empty()) << c.text << ": " << lines.front().message;
    }
  }
  const auto texts = relay.texts();
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], R"({"action":"pong"})");
  EXPECT_EQ(relay.connections(), 1u);
}

TEST(WsClient, AnswersPingFramesWithTheSamePayload) {
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  relay.send_ping("keep-alive 42");
  relay.send_ping("");
  ASSERT_TRUE(relay.wait_for_frames([](const auto& f) { return count_kind(f, Frame::Kind::Pong) == 2; }));
  std::vector<std::string> payloads;
  for (const auto& f : relay.received()) {
    if (f.kind == Frame::Kind::Pong) payloads.push_back(f.data);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"keep-alive 42", ""}));
}

// ----------------------------------------------------------------------------------------------

TEST(WsClient, SendsSetDepthAndKeepsServingOnceTheCommandChannelCloses) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_texts(1));
  ASSERT_TRUE(rt::block_on(s.runtime.executor(), s.commands_tx->send(ControlCommand::set_depth(25))));
  ASSERT_TRUE(relay.wait_for_texts(2));
  EXPECT_EQ(relay.texts()[1], R"({"action":"set_depth","depth":25,"symbol":"ABAT"})");
  EXPECT_TRUE(logged(capture, debug, "L2 WS: sent set_depth 25 for ABAT"));

  s.commands_tx.reset();
  EXPECT_TRUE(logged(capture, debug, "L2 WS: command channel closed for ABAT"));
  relay.send_binary(record(1, depth_at(3)));
  relay.send_binary(record(2, depth_at(4)));
  ASSERT_TRUE(s.next(*s.depth));
  ASSERT_TRUE(s.next(*s.depth));
  EXPECT_EQ(capture.count("L2 WS: command channel closed for ABAT"), 1u);
}

// ----------------------------------------------------------------------------------------------

TEST(WsClientShutdown, WhileConnectedSendsACloseFrameWithoutCodeAndEnds) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  s.stop();
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown signal for ABAT, closing"));
  ASSERT_TRUE(closed_without_code(relay));
  // The task dropped its senders.
  EXPECT_TRUE(s.closed(*s.depth));
  EXPECT_TRUE(s.closed(*s.luld));
  EXPECT_EQ(capture.count(kReconnectLine), 0u);
}

TEST(WsClientShutdown, AWatchWhoseSenderLeftCountsAsAStop) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  s.shutdown_tx.reset();
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown signal for ABAT, closing"));
}

TEST(WsClientShutdown, AChangeToFalseWhileConnectedIsNotAStop) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(connected_at_both_ends(capture, relay));
  s.shutdown_tx->send(false);
  relay.send_binary(record(1, depth_at(0)));
  ASSERT_TRUE(s.next(*s.depth));
  EXPECT_FALSE(s.handle.is_finished());
}

TEST(WsClientShutdown, BeforeConnectEndsWithoutTouchingTheRelay) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.stop();
  s.start(relay.url());
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown before connect for ABAT"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(relay.tcp_accepts(), 0u);
}

TEST(WsClientShutdown, DuringConnectEndsTheAttempt) {
  qlog::Capture capture;
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Hang);
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_tcp_accepts(1));
  std::this_thread::sleep_for(50ms);
  s.stop();
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown during connect for ABAT"));
  EXPECT_EQ(relay.connections(), 0u);
}

// The stop lands at a different step of the attempt each round (resolution, TCP, TLS, opening
// handshake). The abandoned attempt finishes on its own after the task has gone, so each round
// leaves it time to run on before the runtime stops; under the address sanitizer any use of the
// task's freed state there fails the test.
TEST(WsClientShutdown, StoppingATlsAttemptAtAnyStepEndsPromptlyAndCleanly) {
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Hang);
  // "localhost" goes through the system's resolver and may try ::1 first, where nothing listens.
  const std::string urls[] = {relay.url("/l2"), "wss://localhost:" + std::to_string(relay.port()) + "/l2"};
  const std::chrono::microseconds delays[] = {0us, 0us, 20us, 50us, 100us, 200us, 500us, 1000us, 2000us, 5000us};
  for (const auto& url : urls) {
    for (const auto delay : delays) {
      qlog::Capture capture;
      WsSession s;
      s.start(url);
      std::this_thread::sleep_for(delay);
      const auto stopped = std::chrono::steady_clock::now();
      s.stop();
      ASSERT_TRUE(s.finished()) << url << " after " << delay.count() << "us";
      // Sooner than the reconnect pause that a failed attempt would have gone into.
      EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
      EXPECT_TRUE(capture.contains(info, kTarget, "L2 WS task: shutdown during connect for ABAT") ||
                  capture.contains(info, kTarget, "L2 WS task: shutdown before connect for ABAT"))
          << url << " after " << delay.count() << "us";
      EXPECT_EQ(capture.count(kReconnectLine), 0u);
      EXPECT_TRUE(s.closed(*s.depth));
      std::this_thread::sleep_for(20ms);
    }
  }
}

TEST(WsClientShutdown, DuringThePauseEndsWithoutAnotherLine) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  // The pause cannot begin before the close, so a client that sat it out would end 5 s after this.
  const auto closed_at = std::chrono::steady_clock::now();
  relay.send_close(1000, "bye");
  ASSERT_TRUE(logged(capture, info, kReconnectLine));
  const auto before = capture.lines().size();
  s.stop();
  ASSERT_TRUE(s.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s) << "the stop ended the pause";
  EXPECT_EQ(capture.lines().size(), before);
  EXPECT_EQ(relay.tcp_accepts(), 1u);
}

// The runtime shut down under a running client, as at the program's exit: what the client started
// beside its task (the connection attempt, the stop watch beside a connection) ends with the
// runtime. A coroutine left behind would keep its connection's socket open for good.
TEST(WsClientShutdown, ARuntimeShutDownUnderTheClientLeavesNoSocketOpen) {
  for (const auto handshake : {FakeWsRelay::Handshake::Hang, FakeWsRelay::Handshake::Accept}) {
    const bool connects = handshake == FakeWsRelay::Handshake::Accept;
    FakeWsRelay relay;
    relay.set_handshake(handshake);
    for (std::size_t round = 1; round <= 10; ++round) {
      {
        qlog::Capture capture;
        WsSession s;
        s.start(relay.url("/l2"));
        if (connects) {
          ASSERT_TRUE(eventually([&] { return capture.count("L2 WS connected, subscribed to ABAT") == 1; }));
        } else {
          ASSERT_TRUE(relay.wait_for_tcp_accepts(round));
        }
        s.runtime.shutdown();
      }
      ASSERT_TRUE(eventually([&] { return client_sockets_to(relay.port()) == 0; }, 5s))
          << (connects ? "connected" : "mid-handshake") << ", round " << round;
    }
  }
}

// ----------------------------------------------------------------------------------------------

TEST(WsClientFailure, RefusedHandshakeLogsTheMaskedUrl) {
  qlog::Capture capture;
  FakeWsRelay relay;
  relay.set_handshake(FakeWsRelay::Handshake::Refuse);
  WsSession s;
  const std::string key = "relaykey";
  s.start(relay.url("/l2/" + key + "?user=" + key + "&api_key=" + key));
  ASSERT_TRUE(logged(capture, info, kReconnectLine));
  const std::string masked = relay.url("/l2/" + key + "?user=" + key + "&api_key=***");
  const std::string expected =
      "L2 WS connect failed (" + masked +
      "): WebSocket handshake failed: The WebSocket handshake was declined by the remote peer (HTTP 403)";
  EXPECT_TRUE(capture.contains(warn, kTarget, expected)) << capture.lines().front().message;
  EXPECT_FALSE(capture.any_contains("api_key=" + key));
}

TEST(WsClientFailure, InvalidUrlsFailTheAttemptWithTheKeyMasked) {
  struct Case {
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {"https://relay.example/l2?api_key=s3cret",
       "L2 WS connect failed (https://relay.example/l2?api_key=***): invalid WebSocket URL: the scheme must be ws or wss"},
      {"relay.example/l2?api_key=s3cret",
       "L2 WS connect failed (relay.example/l2?api_key=***): invalid WebSocket URL: missing scheme"},
      {"wss:///l2?api_key=s3cret", "L2 WS connect failed (wss:///l2?api_key=***): invalid WebSocket URL: missing host"},
      {"ws://relay.example:99999/?api_key=s3cret",
       "L2 WS connect failed (ws://relay.example:99999/?api_key=***): invalid WebSocket URL: the port is out of range"},
      {"ws://relay.example:http/?api_key=s3cret",
       "L2 WS connect failed (ws://relay.example:http/?api_key=***): invalid WebSocket URL: the port is not a number"},
  };
  for (const auto& c : cases) {
    qlog::Capture capture;
    WsSession s;
    s.start(c.url);
    ASSERT_TRUE(logged(capture, info, kReconnectLine)) << c.url;
    EXPECT_TRUE(capture.contains(warn, kTarget, c.line)) << c.url;
    EXPECT_FALSE(capture.any_contains("s3cret"));
  }
}

TEST(WsClientFailure, UnreachableRelayFailsTheAttempt) {
  qlog::Capture capture;
  std::string url;
  {
    FakeWsRelay closed_relay(FakeWsRelay::Transport::Plain);
    url = closed_relay.url("/?api_key=s3cret");
  }
  WsSession s;
  s.start(url);
  ASSERT_TRUE(logged(capture, info, kReconnectLine));
  auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, warn);
  EXPECT_THAT(lines[0].message, ::testing::StartsWith("L2 WS connect failed (" + ws_client::mask_api_key(url) +
                                                      "): TCP connect failed: "));
}

struct EndCase {
  std::string name;
  std::function<void(FakeWsRelay&)> end;
  std::optional<std::string> error_line;
};

class WsClientConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WsClientConnectionEnd, LeadsToTheReconnectPause) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  GetParam().end(relay);
  ASSERT_TRUE(logged(capture, info, kReconnectLine));
  std::vector<std::string> errors;
  for (const auto& line : capture.lines()) {
    if (line.level == err) errors.push_back(line.message);
  }
  if (GetParam().error_line) {
    EXPECT_THAT(errors, ::testing::ElementsAre(*GetParam().error_line));
  } else {
    EXPECT_TRUE(errors.empty());
  }
  // The client released the connection without a Close frame of its own; answering the relay's
  // Close frame (which echoes its code) is the protocol's closing handshake.
  for (const auto& f : relay.received()) EXPECT_FALSE(is_close_without_code(f));
  EXPECT_FALSE(s.handle.is_finished());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsClientConnectionEnd,
    ::testing::Values(
        EndCase{"close_frame", [](FakeWsRelay& r) { r.send_close(4000, "maintenance"); }, std::nullopt},
        EndCase{"end_of_stream", [](FakeWsRelay& r) { r.drop(); }, std::nullopt},
        EndCase{"reset", [](FakeWsRelay& r) { r.reset(); }, std::string("L2 WS error: Connection reset by peer")}),
    [](const auto& info) { return info.param.name; });

// A relay that sends its Close frame and then neither answers the client's nor ends the connection
// must not hold the client on it: the client gives the connection up and reconnects as after any
// Close frame.
class WsClientUnfinishedClose : public ::testing::TestWithParam<FakeWsRelay::Transport> {};

TEST_P(WsClientUnfinishedClose, StillLeadsToTheReconnectPause) {
  // The relay's closing is given up at the close limit, and the next attempt follows the pause.
  auto timings = short_pause();
  timings.close_limit = 300ms;
  const WsClientTimingsFor shortened(timings);
  const std::string line = reconnect_line(timings.reconnect_pause);
  qlog::Capture capture;
  FakeWsRelay relay(GetParam());
  relay.set_handshake(FakeWsRelay::Handshake::NeverClose);
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to ABAT"));
  relay.send_bulk(FakeWsRelay::Bulk{{FakeWsRelay::frame(0x88, std::string("\x0f\xa0", 2) + "maintenance")}});
  ASSERT_TRUE(logged(capture, info, line));
  for (const auto& line : capture.lines()) EXPECT_NE(line.level, err) << line.message;
  ASSERT_TRUE(relay.wait_for_tcp_accepts(2));
  EXPECT_FALSE(s.handle.is_finished());
}

INSTANTIATE_TEST_SUITE_P(Transports, WsClientUnfinishedClose,
                         ::testing::Values(FakeWsRelay::Transport::Tls, FakeWsRelay::Transport::Plain));

TEST(WsClientFailure, FailedLuldSubscribeLeavesTheConnectionRunning) {
  qlog::Capture capture;
  FakeWsRelay relay(FakeWsRelay::Transport::Plain);
  // The relay goes away right after the subscribe message; the LULD one, far larger than the
  // socket buffers, cannot be delivered any more.
  relay.set_handshake(FakeWsRelay::Handshake::CloseAfterFirstMessage);
  WsSession s;
  const std::string symbol(8 * 1024 * 1024, 'A');
  s.start(relay.url(), /*luld_enabled=*/true, symbol);
  // Two 8 MB messages built and written under the sanitizers: the slowest wait of this file.
  ASSERT_TRUE(logged(capture, info, "L2 WS connected, subscribed to " + symbol + " (with LULD)", 2 * kPatience));
  bool luld_failed = false;
  for (const auto& line : capture.lines()) {
    EXPECT_FALSE(line.message.starts_with("L2 WS subscribe send failed"));
    if (line.message.starts_with("L2 WS LULD subscribe send failed: ")) luld_failed = line.level == warn;
  }
  EXPECT_TRUE(luld_failed);
  EXPECT_EQ(relay.texts().size(), 1u);
}

// ----------------------------------------------------------------------------------------------

TEST(WsClientReceiverGone, AGoneTradesPumpClosesTheConnectionForGood) {
  qlog::Capture capture;
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  s.trades.reset();
  relay.send_binary(record(1, trade_of(100)));
  ASSERT_TRUE(s.finished());
  EXPECT_TRUE(capture.contains(debug, kTarget, "Receiver dropped, closing WS"));
  ASSERT_TRUE(closed_without_code(relay));
  EXPECT_EQ(capture.count(kReconnectLine), 0u);
  EXPECT_TRUE(s.closed(*s.depth));
}

TEST(WsClientReceiverGone, AGoneCompanyPumpOnlyDropsItsRecord) {
  FakeWsRelay relay;
  WsSession s;
  s.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(1));
  s.company.reset();
  relay.send_binary(record(1, L2Message{L2Message::ContractInfo{"ABAT", "Abat", "Industrial", "Metals"}}));
  relay.send_binary(record(2, depth_at(7)));
  auto d = s.next(*s.depth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, 7);
  EXPECT_FALSE(s.handle.is_finished());
}

}  // namespace
}  // namespace quillon::testing
