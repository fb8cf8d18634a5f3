// The runtime shut down under sessions still in use, as at the program's exit.
#include "tws/session.hpp"

#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "test_support/process_sockets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The process's table of sockets sends no notification: this polls it until its deadline.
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
    ASSERT_TRUE(eventually([&] { return quillon::testing::client_sockets_to(gw.port()) == 0; }, 5s));
  }
  for (const qlog::Line& l : capture.lines())
    EXPECT_FALSE(l.target == "quillon::tws" && l.level >= spdlog::level::warn) << l.message;
}

}  // namespace
