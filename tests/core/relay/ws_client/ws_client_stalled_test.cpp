// A relay that takes the TCP connection and never speaks TLS: the attempt is given up after its
// 30 s and retried after the 5-second pause, measured on the real clock.
#include "ws_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
namespace net = boost::asio;

// Accepts connections and keeps them open without reading or writing a byte.
class SilentTcp {
 public:
  SilentTcp() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentTcp() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::chrono::steady_clock::time_point> accepts() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
        held_.push_back(std::move(socket));
      }
      accept();
    });
  }
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<net::ip::tcp::socket> held_;
  std::thread thread_;
};

TEST(WsClientStalled, ATlsHandshakeThatNeverEndsIsGivenUpAfterThirtySecondsAndRetried) {
  qlog::Capture capture;
  SilentTcp relay;
  WsSession s;
  const auto started = std::chrono::steady_clock::now();
  s.start("wss://127.0.0.1:" + std::to_string(relay.port()) + "/api/ws/l2?api_key=s3cret");
  ASSERT_TRUE(eventually([&] { return relay.accepts().size() == 1; }));
  const std::string failed = "L2 WS connect failed (wss://127.0.0.1:" + std::to_string(relay.port()) +
                             "/api/ws/l2?api_key=***): connection attempt timed out after 30 s";
  ASSERT_TRUE(eventually([&] { return capture.contains(warn, target, failed); }, 60s)) << "no time limit";
  EXPECT_TRUE(logged(capture, info, "L2 WS disconnected for ABAT, reconnecting in 5s..."));
  ASSERT_TRUE(eventually([&] { return relay.accepts().size() == 2; }, 60s)) << "no new attempt";
  const auto times = relay.accepts();
  EXPECT_GE(times[1] - started, 35s) << "30 s for the attempt, then the 5 s pause";
  EXPECT_LT(times[1] - started, 90s);
  EXPECT_FALSE(capture.any_contains("s3cret"));
  s.stop();
  ASSERT_TRUE(s.finished());
}

}  // namespace
}  // namespace quillon::testing
