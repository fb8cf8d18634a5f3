// A quiet connection held awake, against relays that offer idle time-outs from a sane one down to
// one millisecond, counted through the UDP proxy on its way: the keep-alives come no more often than
// about once a second whatever the relay offers, and still keep a connection open whose time-out
// leaves room for them.
#include "quic/quic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_proxy/udp_proxy.hpp"
#include "quic_relay/quic_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::Task;

constexpr auto kQuiet = 3s;
// Shorter than any keep-alive interval: the exchange before the stretch is over.
constexpr auto kSettled = 300ms;
// A keep-alive about once a second is three or four, each with its acknowledgement, and on a busy
// machine perhaps a probe or two where an acknowledgement came late; one every few milliseconds is
// hundreds or thousands.
constexpr std::uint64_t kHandful = 12;

struct IdleCase {
  std::string name;
  std::chrono::milliseconds offered;
  // The time-out in force leaves room for a keep-alive about once a second: the connection lives.
  bool stays_open;

  friend void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }
};

class QuicKeepAlive : public ::testing::TestWithParam<IdleCase> {
 protected:
  ~QuicKeepAlive() override { pool_.join(); }

  std::uint64_t datagrams() const {
    return proxy_->counts(fault_proxy::Direction::ToServer).received +
           proxy_->counts(fault_proxy::Direction::ToClient).received;
  }

  std::chrono::steady_clock::time_point last_datagram() const {
    const std::chrono::steady_clock::time_point never{};
    return std::max(proxy_->last_delivered(fault_proxy::Direction::ToServer).value_or(never),
                    proxy_->last_delivered(fault_proxy::Direction::ToClient).value_or(never));
  }

  Task<quic::Result<quic::Connection>> connect() {
    auto config = quic::ClientConfig::create("zenthra-l2");
    if (!config) co_return config.error();
    auto endpoint = quic::Endpoint::bind(pool_.get_executor(), {asio::ip::address_v4::any(), 0});
    if (!endpoint) co_return endpoint.error();
    co_return co_await endpoint->connect(*config, {asio::ip::make_address("127.0.0.1"), proxy_->port()}, "localhost");
  }

  // An authentication exchange: the connection carries a stream end to end.
  static Task<bool> round_trip(quic::Connection& conn) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return false;
    if (!(co_await stream->send.write_all(std::string_view("{\"action\":\"auth\"}\n")))) co_return false;
    std::string line;
    for (;;) {
      std::uint8_t byte = 0;
      if (!co_await stream->recv.read_exact({&byte, 1})) co_return false;
      if (byte == '\n') co_return line == "{\"status\":\"ok\"}";
      line.push_back(static_cast<char>(byte));
    }
  }

  asio::thread_pool pool_{2};
  std::unique_ptr<fault_proxy::UdpFaultProxy> proxy_;
};

TEST_P(QuicKeepAlive, AQuietHeldConnectionSendsAHandfulOfDatagramsWhateverTheRelayOffers) {
  const auto& c = GetParam();
  quic_relay::Options options;
  options.idle_timeout = c.offered;
  quic_relay::QuicRelay relay(options);
  fault_proxy::UdpProxyOptions through;
  through.server_port = relay.port();
  proxy_ = std::make_unique<fault_proxy::UdpFaultProxy>(through);

  auto body = [&]() -> Task<void> {
    auto conn = co_await connect();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    const quic::KeepAlive awake = conn->keep_alive();
    EXPECT_TRUE(co_await round_trip(*conn));
    // The last of the handshake's and the exchange's packets go by first; nothing either way from
    // then on but what keeps the connection awake.
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    const auto settle_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() - last_datagram() < kSettled &&
           std::chrono::steady_clock::now() < settle_by) {
      quiet.expires_after(20ms);
      co_await quiet.async_wait(asio::use_awaitable);
    }
    const std::uint64_t before = datagrams();
    quiet.expires_after(kQuiet);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_LE(datagrams() - before, kHandful) << "in " << kQuiet.count() << " s of quiet";
    if (c.stays_open) {
      EXPECT_FALSE(conn->close_reason().has_value()) << conn->close_reason()->message();
      EXPECT_EQ(relay.open_connection_count(), 1u);
      // And it still carries what the relay sends.
      relay.send({quic_relay::Record::datagram({7})});
      co_await conn->datagram_ready();
      EXPECT_EQ(conn->try_datagram(), (std::optional<std::vector<std::uint8_t>>{{7}}));
    }
  };
  auto done = asio::co_spawn(asio::make_strand(pool_), body(), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "test body did not finish";
  done.get();
}

INSTANTIATE_TEST_SUITE_P(
    Offers, QuicKeepAlive,
    ::testing::Values(IdleCase{"two_seconds", 2s, true}, IdleCase{"thirty_milliseconds", 30ms, false},
                      IdleCase{"three_milliseconds", 3ms, false}, IdleCase{"one_millisecond", 1ms, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
