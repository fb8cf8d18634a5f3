// The demo feed: every message it makes is a record the client accepts, the book it plays never
// crosses, and the fake-relay program serves it over QUIC and secure WebSocket, and tunnels the
// service "ibkr" to a gateway port for the one key it accepts.
#include "fake_relay/simulator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/quic.hpp"
#include "quillon/feed_channels.hpp"
#include "quillon/l2_types.hpp"
#include "quillon/ws_client.hpp"
#include "../../core/broker/tunnel_client/tunnel_support.hpp"
#include "rt/time.hpp"
#include "tcp_backend/tcp_backend.hpp"
#include "test_support/l2_records.hpp"

namespace {

using quillon::L2Envelope;
using quillon::L2Message;

std::set<std::size_t> kinds_of(const std::vector<L2Message>& ms) {
  std::set<std::size_t> kinds;
  for (const auto& m : ms) kinds.insert(m.kind.index());
  return kinds;
}

// Rows per side and distinct prices per side of a book kept by row position.
struct BookDepth {
  std::size_t rows, levels;
};
BookDepth depth_of(const std::map<std::int32_t, double>& side) {
  std::set<long long> prices;
  for (const auto& [position, price] : side) prices.insert(std::llround(price * 10000));
  return {side.size(), prices.size()};
}

TEST(Simulator, PlaysEveryKindAsDecodableRecordsAndNeverCrossesTheBook) {
  fake_relay::Simulator sim("ABAT", 7);
  std::map<std::int32_t, double> bids, asks;
  std::vector<L2Message> all = sim.opening();
  for (const auto& m : all)
    if (auto* s = std::get_if<L2Message::Snapshot>(&m.kind)) {
      for (const auto& e : s->bids) bids[e.position] = e.price;
      for (const auto& e : s->asks) asks[e.position] = e.price;
    }
  // Deeper than the viewer's deepest setting (50 levels), so every depth shows a full ladder.
  for (const auto* side : {&bids, &asks}) {
    EXPECT_GE(depth_of(*side).rows, 60u);
    EXPECT_GE(depth_of(*side).levels, 50u);
  }
  all.push_back(sim.luld_band());
  double lowest_trade = 1e9, highest_trade = 0;
  for (int i = 0; i < 2000; ++i) {
    auto tick = sim.step(true);
    for (const auto& m : tick) {
      if (auto* d = std::get_if<L2Message::Depth>(&m.kind); d && d->operation != 2)
        (d->side == "bid" ? bids : asks)[d->position] = d->price;
      if (auto* t = std::get_if<L2Message::Trade>(&m.kind)) {
        lowest_trade = std::min(lowest_trade, t->price);
        highest_trade = std::max(highest_trade, t->price);
      }
      if (auto* v = std::get_if<L2Message::RtVolume>(&m.kind)) {
        EXPECT_GE(v->vwap, lowest_trade - 1e-9);
        EXPECT_LE(v->vwap, highest_trade + 1e-9);
      }
    }
    double best_bid = 0, best_ask = 1e9, lowest_bid = 1e9;
    for (auto& [p, price] : bids) best_bid = std::max(best_bid, price);
    for (auto& [p, price] : bids) lowest_bid = std::min(lowest_bid, price);
    for (auto& [p, price] : asks) best_ask = std::min(best_ask, price);
    ASSERT_LT(best_bid, best_ask) << "after step " << i;
    ASSERT_GT(lowest_bid, 0.0) << "after step " << i;
    all.insert(all.end(), tick.begin(), tick.end());
  }
  for (const auto* side : {&bids, &asks}) {
    EXPECT_GE(depth_of(*side).rows, 60u);
    EXPECT_GE(depth_of(*side).levels, 50u);
  }
  EXPECT_EQ(kinds_of(all), (std::set<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  std::uint64_t seq = 0;
  for (const auto& m : all) {
    auto decoded = L2Envelope::decode(quillon::test_records::encode_envelope(++seq, m));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->message.kind.index(), m.kind.index());
  }
}

// Any symbol gets a feed of its own, the same in every run, and only watched symbols are kept.
TEST(Market, PlaysAnySymbolAndKeepsOnlyTheWatchedOnes) {
  fake_relay::Market market;
  const auto snapshot_of = [](fake_relay::Simulator& sim) {
    for (auto& m : sim.opening())
      if (auto* s = std::get_if<L2Message::Snapshot>(&m.kind)) return *s;
    return L2Message::Snapshot{};
  };
  const auto msft = snapshot_of(market.of("MSFT"));
  EXPECT_EQ(msft.symbol, "MSFT");
  EXPECT_GE(msft.bids.size(), 60u);
  EXPECT_GE(msft.asks.size(), 60u);
  EXPECT_EQ(&market.of("MSFT"), &market.of("MSFT"));
  EXPECT_NE(market.of("MSFT").mid(), market.of("ABAT").mid());

  fake_relay::Market again;
  const auto replay = snapshot_of(again.of("MSFT"));
  ASSERT_EQ(replay.bids.size(), msft.bids.size());
  for (std::size_t i = 0; i < msft.bids.size(); ++i) EXPECT_EQ(replay.bids[i].price, msft.bids[i].price);

  const auto ticks = market.step({"MSFT", "IBM"}, false);
  EXPECT_EQ(market.size(), 2u) << "ABAT is no longer watched";
  ASSERT_EQ(ticks.size(), 2u);
  for (const auto& [symbol, tick] : ticks) {
    ASSERT_FALSE(tick.empty()) << symbol;
    for (const auto& m : tick)
      if (auto* d = std::get_if<L2Message::Depth>(&m.kind)) {
        EXPECT_EQ(d->symbol, symbol);
      }
  }
}

// The program with its stdout on a pipe; ended with SIGTERM, and its exit status kept.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    args.insert(args.begin(), FAKE_RELAY_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execv(FAKE_RELAY_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    stream_ = fdopen(out[0], "r");
  }
  ~RelayProcess() {
    stop();
    if (stream_) std::fclose(stream_);
  }

  // The number on the first line that starts with `name` and a space; nullopt when the program
  // ends its output first.
  std::optional<unsigned> port(const std::string& name) {
    char line[256];
    while (stream_ && std::fgets(line, sizeof line, stream_)) {
      unsigned port = 0;
      if (std::strncmp(line, (name + " ").c_str(), name.size() + 1) == 0 &&
          std::sscanf(line + name.size() + 1, "%u", &port) == 1)
        return port;
    }
    return std::nullopt;
  }

  // Sends SIGTERM without waiting for the end.
  void terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // True when the program ended on SIGTERM with status 0.
  bool stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
  int status_ = -1;
};

// The program prints its port, then answers a subscriber with the opening records, for the
// symbol it was started with and for any other symbol a user asks for.
TEST(FakeRelayProgram, ServesTheFeedOverQuic) {
  RelayProcess program({"--simulate", "--symbol", "ABAT"});
  const auto quic_port = program.port("quic-port");
  ASSERT_TRUE(quic_port);
  const unsigned port = *quic_port;

  boost::asio::thread_pool pool(1);
  auto body = [&](std::string symbol) -> quic::Task<void> {
    auto config = quic::ClientConfig::create("zenthra-l2");
    auto endpoint = quic::Endpoint::bind(pool.get_executor(), {boost::asio::ip::address_v4::any(), 0});
    auto conn = co_await endpoint->connect(
        *config, {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, "localhost");
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    auto control = co_await conn->open_bi();
    const std::string lines = "{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\",\"symbol\":\"" +
                              symbol + "\"}\n";
    (void)co_await control->send.write_all(std::string_view(lines));
    std::set<std::size_t> kinds;
    while (!(kinds.count(3) && kinds.count(4))) {
      co_await conn->uni_ready();
      auto uni = conn->try_accept_uni();
      if (!uni) {
        ADD_FAILURE() << "connection ended";
        co_return;
      }
      std::array<std::uint8_t, 4> prefix{};
      if (!(co_await uni->read_exact(prefix)).ok()) continue;
      std::vector<std::uint8_t> payload((prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3]);
      if (!(co_await uni->read_exact(payload)).ok()) continue;
      auto env = L2Envelope::decode(payload);
      if (!env) continue;
      kinds.insert(env->message.kind.index());
      if (auto* snap = std::get_if<L2Message::Snapshot>(&env->message.kind)) {
        EXPECT_EQ(snap->symbol, symbol);
        EXPECT_GE(snap->bids.size(), 60u) << symbol;
        EXPECT_GE(snap->asks.size(), 60u) << symbol;
      }
      if (auto* status = std::get_if<L2Message::DepthStatus>(&env->message.kind)) {
        EXPECT_EQ(status->message.find("No simulated data"), std::string::npos) << status->message;
      }
    }
    EXPECT_TRUE(kinds.count(3) && kinds.count(4)) << "contract information and snapshot for " << symbol;
  };
  auto both = [&]() -> quic::Task<void> {
    for (const std::string symbol : {"ABAT", "MSFT"}) co_await body(symbol);
  };
  auto done = boost::asio::co_spawn(pool, both(), boost::asio::use_future);
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool clean_exit = program.stop();
  ASSERT_TRUE(finished);
  done.get();
  pool.join();
  EXPECT_TRUE(clean_exit);
}

// Stopped by a signal, the program closes its QUIC connections itself: the client learns it from
// the relay's CONNECTION_CLOSE, not from its own idle time-out 30 seconds later.
TEST(FakeRelayProgram, ClosesItsQuicConnectionsWhenStoppedBySignal) {
  RelayProcess program({});
  const auto quic_port = program.port("quic-port");
  ASSERT_TRUE(quic_port);
  const unsigned port = *quic_port;

  boost::asio::thread_pool pool(1);
  auto body = [&]() -> quic::Task<std::string> {
    auto config = quic::ClientConfig::create("zenthra-l2");
    auto endpoint = quic::Endpoint::bind(pool.get_executor(), {boost::asio::ip::address_v4::any(), 0});
    auto conn = co_await endpoint->connect(
        *config, {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, "localhost");
    if (!conn) co_return "connect failed: " + conn.error().message();
    // Once the reply is back the relay has finished its side of the handshake too.
    auto control = co_await conn->open_bi();
    (void)co_await control->send.write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"\"}\n"));
    for (std::uint8_t byte = 0; byte != '\n';)
      if (!(co_await control->recv.read_exact({&byte, 1})).ok()) co_return "no auth reply";
    program.terminate();
    while (!conn->close_reason()) co_await conn->ready();
    co_return conn->close_reason()->message();
  };
  auto done = boost::asio::co_spawn(pool, body(), boost::asio::use_future);
  const bool finished = done.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
  const bool clean_exit = program.stop();
  ASSERT_TRUE(finished);
  EXPECT_EQ(done.get(), "closed by peer: application error 0: relay stopped");
  pool.join();
  EXPECT_TRUE(clean_exit);
}

// The same feed over secure WebSocket, to the real client: the snapshot as inserts, then the
// feed's row changes, and the LULD band it asked for.
TEST(FakeRelayProgram, ServesTheFeedOverWebSocket) {
  RelayProcess program({"--simulate", "--symbol", "ABAT", "--ws-port", "0"});
  ASSERT_TRUE(program.port("quic-port"));
  const auto ws_port = program.port("ws-port");
  ASSERT_TRUE(ws_port);
  ASSERT_GT(*ws_port, 0u);

  std::vector<quillon::DepthUpdate> depth;
  std::optional<quillon::LuldUpdate> luld;
  {
    rt::Runtime runtime{2};
    auto [shutdown_tx, shutdown_rx] = rt::watch(false);
    quillon::FeedChannels channels = quillon::FeedChannels::create();
    auto client = quillon::ws_client::subscribe(runtime.executor(), "ABAT",
                                                "wss://127.0.0.1:" + std::to_string(*ws_port) + "/", shutdown_rx,
                                                std::move(channels.senders), std::move(channels.control_rx), true);

    auto collect = [&](rt::Receiver<quillon::DepthUpdate>& depth_in,
                       rt::Receiver<quillon::LuldUpdate>& luld_in) -> rt::Task<void> {
      while (!luld || depth.size() <= 20 || depth.back().operation == quillon::DepthOperation::Insert) {
        if (!luld) {
          if (auto band = luld_in.try_recv()) {
            luld = *band;
            continue;
          }
        }
        auto d = co_await depth_in.recv();
        if (!d) co_return;
        depth.push_back(std::move(*d));
      }
    };
    const bool finished =
        rt::block_on(runtime.executor(), rt::timeout(std::chrono::seconds(20), collect(channels.receivers.depth, channels.receivers.luld)));
    shutdown_tx.send(true);
    const bool client_ended = rt::block_on(runtime.executor(), rt::timeout(std::chrono::seconds(10), client.join()));
    EXPECT_TRUE(finished) << depth.size() << " depth updates, LULD " << (luld ? "seen" : "not seen");
    EXPECT_TRUE(client_ended);
  }
  EXPECT_TRUE(program.stop());

  ASSERT_GT(depth.size(), 20u);
  // The snapshot arrives as one insert per row, before the first change.
  std::map<std::int32_t, double> bids, asks;
  for (std::size_t i = 0; i < depth.size() && depth[i].operation == quillon::DepthOperation::Insert; ++i)
    (depth[i].side == quillon::BookSide::Bid ? bids : asks)[depth[i].position] = depth[i].price;
  for (const auto* side : {&bids, &asks}) {
    EXPECT_GE(depth_of(*side).rows, 60u);
    EXPECT_GE(depth_of(*side).levels, 50u);
  }
  double best_bid = 0, best_ask = 1e9;
  for (auto& [p, price] : bids) best_bid = std::max(best_bid, price);
  for (auto& [p, price] : asks) best_ask = std::min(best_ask, price);
  EXPECT_LT(best_bid, best_ask);
  ASSERT_TRUE(luld);
  EXPECT_GT(luld->limit_up, luld->limit_down);
}

// With --tunnel-ibkr the program runs the tunnel too: the real tunnel client reaches the gateway
// port through it with the accepted key, while a connection made with another key is closed
// before a byte of the gateway's passes.
TEST(FakeRelayProgram, TunnelsTheIbkrServiceForTheAcceptedKeyOnly) {
  tcp_backend::TcpBackend gateway({tcp_backend::Behaviour::Greet, "HELLO\n"});
  RelayProcess program({"--tunnel-ibkr", std::to_string(gateway.port()), "--tunnel-api-key", "demo-key"});
  ASSERT_TRUE(program.port("quic-port"));
  const auto tunnel_port = program.port("tunnel-port");
  ASSERT_TRUE(tunnel_port);
  const std::string url = "quic://127.0.0.1:" + std::to_string(*tunnel_port);
  {
    quillon::testing::TunnelHarness tunnel;
    const auto address = tunnel.start(url, "demo-key");
    ASSERT_TRUE(address) << address.error().message();
    auto client = quillon::testing::TcpClient::connect(*address);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->read(6), "HELLO\n");
    ASSERT_TRUE(client->write("ping"));
    EXPECT_EQ(client->read(4), "ping");
  }
  EXPECT_EQ(gateway.connection_count(), 1u);
  {
    quillon::testing::TunnelHarness tunnel;
    const auto address = tunnel.start(url, "other-key");
    ASSERT_TRUE(address) << address.error().message();
    auto client = quillon::testing::TcpClient::connect(*address);
    ASSERT_TRUE(client);
    std::string got;
    EXPECT_TRUE(client->reaches_end(&got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(quillon::testing::logged(tunnel.sessions, spdlog::level::warn,
                                         "Tunnel session from " + client->local_text() +
                                             R"( ended: Tunnel auth failed: {"status":"error","reason":"invalid api key"})"));
  }
  EXPECT_EQ(gateway.connection_count(), 1u) << "a refused key reaches no gateway";
  EXPECT_TRUE(program.stop());
}

}  // namespace
