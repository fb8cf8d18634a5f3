// The runtime shut down under sessions still in use, as at the program's exit.
#include "tws/session.hpp"

#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// This process's sockets whose peer is `port`: the client's ends of connections to the gateway.
std::size_t client_sockets_to(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !link.native().starts_with("socket:")) continue;
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().native());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The runtime shut down under a session in use, as at the program's exit: the session's reader
// and writer end with the runtime, whatever they were waiting for, and quietly (the gateway did not
// end the connection). One left parked, a reader held up by a full queue above all, would keep the
// connection's socket (and its buffers) for good.
TEST(TwsShutdown, ARuntimeShutDownUnderASessionLeavesNoSocketOpen) {
  constexpr int kRounds = 10;
  constexpr int kRows = 50;  // far more than a queue of one holds
  qlog::Capture capture;
  fake_tws::Gateway gw;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool full = round % 2 == 1;  // else the reader waits for the gateway
    SCOPED_TRACE((full ? "the reader held up by a full queue, round " : "the reader idle, round ") +
                 std::to_string(round / 2 + 1));
    {
      rt::Runtime runtime(4);
      std::atomic<bool> took_one{false};
      auto task = [](rt::Executor ex, std::string address, std::atomic<bool>& took_one) -> rt::Task<void> {
        tws::ConnectOptions opt;
        opt.queue_capacity = 1;
        auto s = co_await tws::connect(ex, address, 1100, opt);
        if (!s) co_return;
        auto depth = co_await s->market_depth(tws::stock_contract("AAPL"), 10, true);
        if (!depth) co_return;
        co_await depth->next();
        took_one = true;
        co_await rt::sleep(std::chrono::hours(1));  // takes no more
      };
      rt::spawn(runtime.executor(), task(runtime.executor(), gw.address(), took_one));
      const auto request = gw.wait_for("10", static_cast<std::size_t>(round));
      ASSERT_TRUE(request);
      const std::int32_t id = std::stoi(request->at(2));
      const int rows = full ? kRows : 1;
      std::vector<std::uint8_t> burst;
      for (int k = 0; k < rows; ++k) {
        const auto frame = fake_tws::Gateway::encode(gw.depth_row(id, k, 0, 1, 10.0, "1"));
        burst.insert(burst.end(), frame.begin(), frame.end());
      }
      gw.send_raw(std::move(burst));
      ASSERT_TRUE(eventually([&] { return took_one.load(); }, 20s));
      runtime.shutdown();
    }
    ASSERT_TRUE(eventually([&] { return client_sockets_to(gw.port()) == 0; }, 5s));
  }
  for (const qlog::Line& l : capture.lines())
    EXPECT_FALSE(l.target == "quillon::tws" && l.level >= spdlog::level::warn) << l.message;
}

}  // namespace
