// A broker session through the tunnel while the gateway answers the contract-details request with
// records forever, each about 1 KB, as fast as the path carries them: the lookup gives up, the
// rest of the answer is read and dropped, and the depth rows the gateway sends meanwhile reach the
// book, a slow update every half second and a burst of inserts alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "fake_tws/gateway.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/book.hpp"
#include "quillon/ibkr_client.hpp"
#include "rt/task.hpp"
#include "tws/session.hpp"
#include "tunnel_support.hpp"

namespace quillon::testing {
namespace {

// What the depth pump would hold: the book, fed from the channel on the runtime.
struct Shelf {
  std::mutex mu;
  L2Book book{"ABAT"};

  std::optional<std::int64_t> bid_size(std::int32_t position) {
    std::lock_guard lock(mu);
    auto it = book.bids.find(position);
    if (it == book.bids.end()) return std::nullopt;
    return it->second.size;
  }
  std::size_t bids() {
    std::lock_guard lock(mu);
    return book.bids.size();
  }
};

rt::Task<void> fill(std::shared_ptr<Shelf> shelf, rt::Receiver<DepthUpdate> rx) {
  for (;;) {
    std::optional<DepthUpdate> u = co_await rx.recv();
    if (!u) co_return;
    std::lock_guard lock(shelf->mu);
    shelf->book.apply_update(std::move(*u));
  }
}

template <class T>
rt::Task<void> drain(rt::Receiver<T> rx) {
  for (;;) {
    std::optional<T> v = co_await rx.recv();
    if (!v) co_return;
  }
}

TEST(TunnelBrokerFlood, DepthRowsDuringAnEndlessDetailsAnswerReachTheBook) {
  // Far more than a busy machine needs for a row to cross the path behind the flood's queues; a
  // row held up behind the answer never arrives at all.
  constexpr auto kWithin = 10s;
  qlog::Capture capture;
  fake_tws::Options options;
  options.endless_contract_data = true;
  options.endless_long_name = 900;
  fake_tws::Gateway gateway(options);
  quic_relay::QuicRelay relay(quic_relay::tunnel_options({{"ibkr", gateway.port()}}));
  TunnelHarness tunnel;
  auto local = tunnel.start(relay.url());
  ASSERT_TRUE(local) << local.error().message();
  Args args = Args::defaults();
  args.host = "127.0.0.1";
  args.port = local->port();
  rt::Runtime broker;  // one worker per processor, as the viewer runs it
  rt::Executor ex = broker.executor();
  Result<ibkr_client::BrokerFeeds> feeds = rt::block_on(ex, ibkr_client::subscribe(ex, args, "ABAT", *tunnel.shutdown_rx));
  ASSERT_TRUE(feeds) << feeds.error().message();
  std::optional<fake_tws::Fields> request = gateway.wait_for("10", 0, 30s);
  ASSERT_TRUE(request);
  const std::int32_t req = std::stoi(request->at(2));
  auto shelf = std::make_shared<Shelf>();
  rt::spawn(ex, fill(shelf, std::move(feeds->depth)));
  rt::spawn(ex, drain(std::move(feeds->trades)));
  rt::spawn(ex, drain(std::move(feeds->volume)));
  rt::spawn(ex, drain(std::move(feeds->company)));

  ASSERT_TRUE(eventually([&] {
    return capture.contains(spdlog::level::warn, "quillon::ibkr",
                            "Failed to fetch contract details for ABAT: the gateway sent more than 10000 "
                            "contract-details records without an end marker; the rest of its answer is ignored");
  }, 60s)) << "the lookup did not give up";

  const auto arrives = [&](const std::function<bool()>& shown, const std::string& what) {
    const auto sent = std::chrono::steady_clock::now();
    const bool ok = eventually(shown, kWithin);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(ok) << what << " did not reach the book within " << kWithin.count() << " s";
    return took;
  };

  const std::uint64_t records_before = gateway.contract_records_sent();
  for (int i = 0; i < 3; ++i) gateway.send(gateway.depth_row_mm(req, i, "NSDQ", 0, 1, 10.0 - 0.01 * i, "100", true));
  double slowest = arrives([&] { return shelf->bids() == 3; }, "the first three bids");
  for (int i = 1; i <= 10 && !HasFailure(); ++i) {
    std::this_thread::sleep_for(500ms);
    gateway.send(gateway.depth_row_mm(req, 0, "NSDQ", 1, 1, 10.0, std::to_string(100 + i), true));
    slowest = std::max(slowest, arrives([&] { return shelf->bid_size(0) == 100 + i; }, "update " + std::to_string(i)));
  }
  for (int row = 3; row <= 6; ++row)
    gateway.send(gateway.depth_row_mm(req, row, "ARCA", 0, 1, 9.95 - 0.01 * row, "7", true));
  slowest = std::max(slowest, arrives([&] { return shelf->bids() == 7; }, "the four inserts"));
  const std::uint64_t records_during = gateway.contract_records_sent() - records_before;
  std::printf("slowest row %.3f s behind the answer; %llu records of it sent meanwhile\n", slowest,
              static_cast<unsigned long long>(records_during));
  // The answer really went on all along, far past what the lookup would gather.
  EXPECT_GT(records_during, 2 * tws::kMaxDetailsRecords);
  EXPECT_FALSE(capture.contains(spdlog::level::warn, "quillon::ibkr", "Market depth stream ended for ABAT"));
}

}  // namespace
}  // namespace quillon::testing
