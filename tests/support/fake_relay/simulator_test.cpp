// The demo feed: every message it makes is a record the client accepts, the book it plays never
// crosses, and the fake-relay program serves it over QUIC.
#include "fake_relay/simulator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <set>

#include "quic/quic.hpp"
#include "quillon/l2_types.hpp"
#include "test_support/l2_records.hpp"

namespace {

using quillon::L2Envelope;
using quillon::L2Message;

std::set<std::size_t> kinds_of(const std::vector<L2Message>& ms) {
  std::set<std::size_t> kinds;
  for (const auto& m : ms) kinds.insert(m.kind.index());
  return kinds;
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
  ASSERT_EQ(bids.size(), 10u);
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
    double best_bid = 0, best_ask = 1e9;
    for (auto& [p, price] : bids) best_bid = std::max(best_bid, price);
    for (auto& [p, price] : asks) best_ask = std::min(best_ask, price);
    ASSERT_LT(best_bid, best_ask) << "after step " << i;
    all.insert(all.end(), tick.begin(), tick.end());
  }
  EXPECT_EQ(kinds_of(all), (std::set<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  std::uint64_t seq = 0;
  for (const auto& m : all) {
    auto decoded = L2Envelope::decode(quillon::test_records::encode_envelope(++seq, m));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->message.kind.index(), m.kind.index());
  }
}

// The program prints its port, then answers a subscriber with the opening records.
TEST(FakeRelayProgram, ServesTheFeedOverQuic) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(FAKE_RELAY_EXE, FAKE_RELAY_EXE, "--simulate", "--symbol", "ABAT", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  unsigned port = 0;
  const int scanned = std::fscanf(stream, "quic-port %u", &port);
  ASSERT_EQ(scanned, 1);

  boost::asio::thread_pool pool(1);
  auto body = [&]() -> quic::Task<void> {
    auto config = quic::ClientConfig::create("zenthra-l2");
    auto endpoint = quic::Endpoint::bind(pool.get_executor(), {boost::asio::ip::address_v4::any(), 0});
    auto conn = co_await endpoint->connect(
        *config, {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, "localhost");
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    auto control = co_await conn->open_bi();
    (void)co_await control->send.write_all(
        std::string_view("{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n"));
    std::set<std::size_t> kinds;
    while (kinds.size() < 2) {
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
      if (env) kinds.insert(env->message.kind.index());
    }
    EXPECT_TRUE(kinds.count(3) && kinds.count(4)) << "contract information and snapshot";
  };
  auto done = boost::asio::co_spawn(pool, body(), boost::asio::use_future);
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fclose(stream);
  ASSERT_TRUE(finished);
  done.get();
  pool.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
