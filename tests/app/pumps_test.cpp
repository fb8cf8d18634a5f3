// The six pumps, driven through their channels and watches as a feed and a disconnect would drive
// them: what reaches the page, what is kept in the state, and how each one ends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_fixture.hpp"
#include "log/log.hpp"
#include "pumps.hpp"
#include "quillon/channels.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "temp_home.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using quillon::BookSide;
using quillon::DepthOperation;
using quillon::DepthUpdate;
using testing::AppFixture;
using testing::eventually;

DepthUpdate row(std::int32_t position, BookSide side, double price, std::int64_t size,
                DepthOperation op = DepthOperation::Insert, std::string exchange = "NSDQ") {
  return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

template <class T>
void push(rt::Sender<T>& tx, T value) {
  ASSERT_FALSE(tx.try_send(std::move(value)).has_value()) << "channel full";
}

// Ends a pump the way disconnect_inner does: stop signal first, then abort and wait.
void stop(AppFixture& fx, std::optional<ShutdownSender>& signal, rt::JoinHandle& task) {
  if (signal) signal->send(true);
  signal.reset();
  task.abort();
  fx.await(task.join());
}

bool finished_soon(AppFixture& fx, rt::JoinHandle& task) {
  return fx.await(rt::timeout(5s, task.join()));
}

class DepthPump : public ::testing::Test {
 protected:
  void start() {
    auto [tx, rx] = rt::channel<DepthUpdate>(quillon::kDepthCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    depth_tx = std::move(tx);
    shutdown = std::move(stop_tx);
    task = rt::spawn(fx.runtime.executor(), ws_depth_background(fx.app, fx.state, std::move(rx), std::move(stop_rx)));
  }
  void TearDown() override {
    if (task) stop(fx, shutdown, *task);
  }
  std::vector<Json> depth_updates() {
    std::vector<Json> out;
    for (const auto& p : fx.app->payloads("depth-update")) out.push_back(Json::parse(p));
    return out;
  }
  // Long enough for several refresh ticks.
  static void quiet_period() { std::this_thread::sleep_for(350ms); }

  AppFixture fx;
  std::optional<rt::Sender<DepthUpdate>> depth_tx;
  std::optional<ShutdownSender> shutdown;
  std::optional<rt::JoinHandle> task;
};

TEST_F(DepthPump, NothingChangedNothingEmitted) {
  start();
  quiet_period();
  EXPECT_EQ(fx.app->count("depth-update"), 0u);
}

TEST_F(DepthPump, UpdatesWithinOnePeriodGiveOneRefreshShowingAllOfThem) {
  {
    // While the test holds the book the pump cannot apply anything, so all 500 updates are queued
    // before the first is applied and no tick can come between them.
    auto hold = fx.state->book.try_lock();
    ASSERT_TRUE(hold);
    start();
    for (int i = 0; i < 500; ++i) push(*depth_tx, row(i % 5, BookSide::Bid, 10.0 + i % 5, 100 + i));
  }
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  quiet_period();
  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 1u);
  const Json& u = updates[0];
  EXPECT_EQ(u["update_count"], 500);
  ASSERT_EQ(u["bids"].size(), 5u);
  // The last write of each row wins: row 4 (price 14.0) last got size 100 + 499.
  EXPECT_EQ(u["bids"][0].dump(), R"({"price":14.0,"total_size":599,"exchanges":[["NSDQ",599]]})");
  EXPECT_EQ(u["bids"][4].dump(), R"({"price":10.0,"total_size":595,"exchanges":[["NSDQ",595]]})");
  EXPECT_EQ(u["best_bid"], 14.0);
  EXPECT_TRUE(u["best_ask"].is_null());
  EXPECT_TRUE(u["spread"].is_null());
}

TEST_F(DepthPump, DisplayDepthLimitsLevelsAndStatisticsButNotBestPrices) {
  std::vector<quillon::AggregatedLevel> expected_bids;
  {
    auto hold = fx.state->book.try_lock();
    start();
    for (int i = 0; i < 15; ++i) push(*depth_tx, row(i, BookSide::Bid, 20.0 - i, 100 * (i + 1)));
    push(*depth_tx, row(0, BookSide::Ask, 21.0, 700, DepthOperation::Insert, "ARCA"));
  }
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  Json u = depth_updates().at(0);
  EXPECT_EQ(u["bids"].size(), 10u);
  EXPECT_EQ(u["bids"][0]["price"], 20.0);
  EXPECT_EQ(u["best_bid"], 20.0);
  EXPECT_EQ(u["best_ask"], 21.0);
  EXPECT_EQ(u["spread"], 1.0);

  // The statistics see the ten displayed levels only.
  quillon::L2Book book("ABAT");
  for (int i = 0; i < 15; ++i) book.apply_update(row(i, BookSide::Bid, 20.0 - i, 100 * (i + 1)));
  book.apply_update(row(0, BookSide::Ask, 21.0, 700));
  auto bids = quillon::L2Book::aggregate(book.bids, 10, BookSide::Bid);
  auto asks = quillon::L2Book::aggregate(book.asks, 10, BookSide::Ask);
  quillon::MetricsSnapshot expected = quillon::MetricsTracker().update(bids, asks, book.best_bid());
  EXPECT_EQ(u["pressure"], expected.pressure);
  EXPECT_EQ(u["cum5"], expected.cum5);
}

TEST_F(DepthPump, DepthChangeForcesExactlyOneRefreshAndOneStatisticsStep) {
  testing::TempHome home;
  quillon::MetricsTracker tracker;
  {
    auto book = fx.state->book.try_lock();
    for (int i = 0; i < 15; ++i) (*book)->apply_update(row(i, BookSide::Bid, 20.0 - i, 100));
    (*book)->apply_update(row(0, BookSide::Ask, 21.0, 300));
  }
  start();
  quiet_period();
  EXPECT_EQ(fx.app->count("depth-update"), 0u);  // also not at the first tick

  auto set = fx.run("set_depth", Json{{"depth", 20}});
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  quiet_period();
  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["bids"].size(), 15u);
  EXPECT_EQ(updates[0]["update_count"], 16);

  quillon::L2Book book("ABAT");
  for (int i = 0; i < 15; ++i) book.apply_update(row(i, BookSide::Bid, 20.0 - i, 100));
  book.apply_update(row(0, BookSide::Ask, 21.0, 300));
  auto step = tracker.update(quillon::L2Book::aggregate(book.bids, 20, BookSide::Bid),
                             quillon::L2Book::aggregate(book.asks, 20, BookSide::Ask), book.best_bid());
  EXPECT_EQ(updates[0]["cum5"], step.cum5);
  EXPECT_NE(step.cum5, 0.0);
}

TEST_F(DepthPump, DeleteOfMissingRowStillCountsAndRefreshes) {
  start();
  push(*depth_tx, row(7, BookSide::Ask, 0.0, 0, DepthOperation::Delete));
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  Json u = depth_updates().at(0);
  EXPECT_EQ(u["update_count"], 1);
  EXPECT_EQ(u["asks"].size(), 0u);
}

TEST_F(DepthPump, CarriesTheLatestVolumeAndVwap) {
  {
    auto v = fx.state->total_volume.try_lock();
    **v = 125000.0;
    auto w = fx.state->vwap.try_lock();
    **w = 3.3;
  }
  start();
  push(*depth_tx, row(0, BookSide::Bid, 3.25, 500));
  ASSERT_TRUE(fx.app->wait_for_count("depth-update", 1));
  Json u = depth_updates().at(0);
  EXPECT_EQ(u["total_volume"], 125000.0);
  EXPECT_EQ(u["vwap"], 3.3);
}

TEST_F(DepthPump, FeedEndMarksDisconnectedAndTellsThePage) {
  qlog::Capture capture;
  {
    auto c = fx.state->connected.try_lock();
    **c = true;
    auto s = fx.state->symbol.try_lock();
    **s = "ABAT";
  }
  start();
  push(*depth_tx, row(0, BookSide::Bid, 3.25, 500));
  depth_tx.reset();  // the producer is gone
  ASSERT_TRUE(finished_soon(fx, *task));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "quillon_gui", "WS depth stream ended"));
  EXPECT_FALSE(fx.read(fx.state->connected));
  EXPECT_EQ(fx.app->payloads("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
  quiet_period();
  EXPECT_EQ(fx.app->count("depth-update"), 0u);
}

TEST_F(DepthPump, StopWinsOverAFeedEndingAtTheSameInstant) {
  qlog::Capture capture;
  {
    auto c = fx.state->connected.try_lock();
    **c = true;
  }
  auto [tx, rx] = rt::channel<DepthUpdate>(quillon::kDepthCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  push(tx, row(0, BookSide::Bid, 3.25, 500));
  stop_tx.send(true);
  { auto gone = std::move(tx); }
  task = rt::spawn(fx.runtime.executor(), ws_depth_background(fx.app, fx.state, std::move(rx), std::move(stop_rx)));
  ASSERT_TRUE(finished_soon(fx, *task));
  EXPECT_TRUE(capture.contains(spdlog::level::info, "quillon_gui", "WS depth background task shutting down"));
  EXPECT_FALSE(capture.contains(spdlog::level::info, "quillon_gui", "WS depth stream ended"));
  EXPECT_TRUE(fx.app->events().empty());
  EXPECT_TRUE(fx.read(fx.state->connected));
}

TEST_F(DepthPump, SenderGoneWithoutTrueCountsAsStop) {
  start();
  shutdown.reset();
  ASSERT_TRUE(finished_soon(fx, *task));
  EXPECT_TRUE(fx.app->events().empty());
}

TEST_F(DepthPump, AbortedWhileWaitingForTheBookDoesNothingMore) {
  auto hold = fx.state->book.try_lock();
  start();
  push(*depth_tx, row(0, BookSide::Bid, 3.25, 500));
  std::this_thread::sleep_for(100ms);  // the pump has taken the record and waits for the book
  task->abort();
  ASSERT_TRUE(finished_soon(fx, *task));
  EXPECT_EQ((*hold)->update_count, 0u);
  hold.reset();
  EXPECT_EQ(fx.read(fx.state->book).update_count, 0u);
}

// A relay that hands out a new position with every record meets a full side: the rows it holds stay
// as they were, a change of one of them still shows, and the refusal is logged once per session.
TEST_F(DepthPump, RowsRefusedByAFullSideAreLoggedOncePerSession) {
  qlog::Capture capture;
  constexpr auto kFull = static_cast<std::int32_t>(quillon::L2Book::kMaxRowsPerSide);
  {
    auto book = fx.state->book.try_lock();
    **book = quillon::L2Book("ABAT");
    for (std::int32_t p = 0; p < kFull; ++p) (*book)->apply_update(row(p, BookSide::Bid, 10.0 - (p % 50) * 0.01, 100));
  }
  const std::string line = "Order book for ABAT: the bid side holds 100000 rows, the most it keeps; rows at new "
                           "positions are refused for the rest of the session";
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    start();
    push(*depth_tx, row(kFull + session * 10, BookSide::Bid, 11.0, 500));
    push(*depth_tx, row(kFull + session * 10 + 1, BookSide::Bid, 12.0, 500));
    push(*depth_tx, row(session, BookSide::Bid, 10.5, 700, DepthOperation::Update));
    const std::uint64_t applied = quillon::L2Book::kMaxRowsPerSide + 3 * static_cast<std::uint64_t>(session);
    ASSERT_TRUE(eventually([&] {
      const auto updates = depth_updates();
      return !updates.empty() && updates.back()["update_count"] == applied;
    }));
    const Json u = depth_updates().back();
    EXPECT_EQ(u["best_bid"], 10.5);
    EXPECT_EQ(u["bids"][0].dump(), R"({"price":10.5,"total_size":)" + std::to_string(session == 1 ? 700 : 1400) +
                                       R"(,"exchanges":[["NSDQ",700])" + (session == 1 ? "" : R"(,["NSDQ",700])") + "]}");
    EXPECT_EQ(fx.read(fx.state->book).bids.size(), quillon::L2Book::kMaxRowsPerSide);
    EXPECT_EQ(capture.count(line), static_cast<std::size_t>(session));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", line));
    stop(fx, shutdown, *task);
    task.reset();
  }
}

// A thousand rows at one price would make one level list a thousand pairs in every refresh: the page
// is sent the largest ones up to the bound, with the level's full total, and that is logged once.
TEST_F(DepthPump, ALevelOfMoreRowsThanItListsIsSentItsLargestWithTheFullTotal) {
  qlog::Capture capture;
  constexpr int kRows = 250;
  start();
  std::int64_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    push(*depth_tx, row(i, BookSide::Ask, 30.0, i + 1, DepthOperation::Insert, "EX" + std::to_string(i)));
    total += i + 1;
  }
  ASSERT_TRUE(eventually([&] {
    const auto updates = depth_updates();
    return !updates.empty() && updates.back()["update_count"] == kRows;
  }));
  push(*depth_tx, row(kRows, BookSide::Ask, 31.0, 1));
  ASSERT_TRUE(eventually([&] { return depth_updates().back()["update_count"] == kRows + 1; }));
  const Json u = depth_updates().back();
  ASSERT_EQ(u["asks"].size(), 2u);
  const Json& level = u["asks"][0];
  EXPECT_EQ(level["total_size"], total);
  ASSERT_EQ(level["exchanges"].size(), quillon::L2Book::kMaxLevelPairs);
  EXPECT_EQ(level["exchanges"].front().dump(), R"(["EX249",250])");
  EXPECT_EQ(level["exchanges"].back().dump(), R"(["EX50",51])");
  EXPECT_EQ(u["asks"][1]["exchanges"].size(), 1u);
  EXPECT_EQ(capture.count("Depth view: a price level holds more than 200 rows; the page is sent its largest 200 with "
                          "the level's full total, for the rest of the session"),
            1u);
}

// The five other pumps share one turn: stop signal first, then the channel.
class SimplePumps : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : tasks) {
      t.abort();
      fx.await(t.join());
    }
  }
  AppFixture fx;
  std::vector<rt::JoinHandle> tasks;
};

TEST_F(SimplePumps, TradesBecomeTradeUpdatesUnchanged) {
  auto [tx, rx] = rt::channel<quillon::TradeUpdate>(quillon::kTradesCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  tasks.push_back(rt::spawn(fx.runtime.executor(), ws_trades_background(fx.app, std::move(rx), std::move(stop_rx))));
  push(tx, quillon::TradeUpdate{"09:30:01.123", 3.25, 200, "NSDQ"});
  push(tx, quillon::TradeUpdate{"09:30:02", 3.5, -1, ""});
  ASSERT_TRUE(fx.app->wait_for_count("trade-update", 2));
  EXPECT_EQ(fx.app->payloads("trade-update"),
            (std::vector<std::string>{R"({"time":"09:30:01.123","price":3.25,"size":200,"exchange":"NSDQ"})",
                                      R"({"time":"09:30:02","price":3.5,"size":-1,"exchange":""})"}));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(finished_soon(fx, tasks.back()));
}

TEST_F(SimplePumps, StopSignalWinsOverAWaitingRecord) {
  auto [tx, rx] = rt::channel<quillon::TradeUpdate>(quillon::kTradesCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  push(tx, quillon::TradeUpdate{"09:30:01", 3.25, 200, "NSDQ"});
  stop_tx.send(true);
  tasks.push_back(rt::spawn(fx.runtime.executor(), ws_trades_background(fx.app, std::move(rx), std::move(stop_rx))));
  EXPECT_TRUE(finished_soon(fx, tasks.back()));
  EXPECT_TRUE(fx.app->events().empty());
}

TEST_F(SimplePumps, VolumeKeepsTheLatestPositiveValueOfEachField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<quillon::RtVolumeUpdate> records;
    double volume;
    double vwap;
  };
  const Case cases[] = {
      {"vwap only", {{0.0, 12.5}}, 0.0, 12.5},
      {"volume only", {{1000.0, 0.0}}, 1000.0, 0.0},
      {"nothing usable", {{-1.0, nan}}, 0.0, 0.0},
      {"latest, not summed", {{1000.0, 10.0}, {900.0, -2.0}}, 900.0, 10.0},
  };
  for (const auto& c : cases) {
    {
      auto v = fx.state->total_volume.try_lock();
      **v = 0.0;
      auto w = fx.state->vwap.try_lock();
      **w = 0.0;
    }
    auto [tx, rx] = rt::channel<quillon::RtVolumeUpdate>(quillon::kVolumeCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    rt::JoinHandle task =
        rt::spawn(fx.runtime.executor(), ws_rtvolume_background(fx.state, std::move(rx), std::move(stop_rx)));
    for (const auto& r : c.records) push(tx, r);
    { auto gone = std::move(tx); }  // drained before the pump sees the channel closed
    ASSERT_TRUE(finished_soon(fx, task)) << c.name;
    EXPECT_EQ(fx.read(fx.state->total_volume), c.volume) << c.name;
    EXPECT_EQ(fx.read(fx.state->vwap), c.vwap) << c.name;
  }
  EXPECT_TRUE(fx.app->events().empty());
}

TEST_F(SimplePumps, CompanyInfoIsStoredThenSent) {
  auto [tx, rx] = rt::channel<quillon::CompanyInfo>(quillon::kCompanyCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  tasks.push_back(
      rt::spawn(fx.runtime.executor(), ws_info_background(fx.app, fx.state, std::move(rx), std::move(stop_rx))));
  push(tx, quillon::CompanyInfo(quillon::CompanyDetails{"Abat Inc.", "Technology", "Software"}));
  push(tx, quillon::CompanyInfo(quillon::CompanyDetails{"Abat Holdings", "Energy", "Batteries"}));
  ASSERT_TRUE(fx.app->wait_for_count("company-info", 2));
  EXPECT_EQ(fx.app->payloads("company-info").at(1),
            R"({"long_name":"Abat Holdings","industry":"Energy","category":"Batteries"})");
  EXPECT_EQ(fx.state_json()["company_info"].dump(),
            R"({"long_name":"Abat Holdings","industry":"Energy","category":"Batteries"})");
}

TEST_F(SimplePumps, CompanyNotFoundEndsThePumpSilently) {
  auto [tx, rx] = rt::channel<quillon::CompanyInfo>(quillon::kCompanyCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  push(tx, quillon::CompanyInfo(std::nullopt));
  push(tx, quillon::CompanyInfo(quillon::CompanyDetails{"Later", "Never", "Seen"}));
  tasks.push_back(
      rt::spawn(fx.runtime.executor(), ws_info_background(fx.app, fx.state, std::move(rx), std::move(stop_rx))));
  EXPECT_TRUE(finished_soon(fx, tasks.back()));
  EXPECT_TRUE(fx.app->events().empty());
  EXPECT_TRUE(fx.state_json()["company_info"].is_null());
  EXPECT_TRUE(tx.is_closed());  // the producer's next send fails
}

TEST_F(SimplePumps, DepthStatusTextIsSentAsAJsonStringEvenWhenEmpty) {
  auto [tx, rx] = rt::channel<std::string>(quillon::kDepthStatusCapacity);
  auto [stop_tx, stop_rx] = rt::watch(false);
  tasks.push_back(rt::spawn(fx.runtime.executor(), ws_status_background(fx.app, std::move(rx), std::move(stop_rx))));
  push(tx, std::string("Depth delayed"));
  push(tx, std::string());
  ASSERT_TRUE(fx.app->wait_for_count("depth-status", 2));
  EXPECT_EQ(fx.app->payloads("depth-status"), (std::vector<std::string>{R"("Depth delayed")", R"("")"}));
}

class LuldPump : public SimplePumps {
 protected:
  // `luld_enabled` is the switch the session's feed was started with. The switch in force says the
  // opposite, as when it was changed since without a reconnect: the pump reports its session's.
  void start(bool luld_enabled) {
    {
      auto g = fx.state->luld_enabled.try_lock();
      **g = !luld_enabled;
    }
    auto [tx, rx] = rt::channel<quillon::LuldUpdate>(quillon::kLuldCapacity);
    auto [stop_tx, stop_rx] = rt::watch(false);
    luld_tx = std::move(tx);
    luld_stop = std::move(stop_tx);
    tasks.push_back(rt::spawn(fx.runtime.executor(), luld_multiplexed_background(fx.app, "ABAT", luld_enabled,
                                                                                 std::move(rx), std::move(stop_rx))));
  }
  std::vector<std::string> luld_status() { return fx.app->payloads("luld-connection-status"); }

  std::optional<rt::Sender<quillon::LuldUpdate>> luld_tx;
  std::optional<ShutdownSender> luld_stop;
};

TEST_F(LuldPump, SwitchOnReportsTrueAtStartAndFalseAtItsOwnStop) {
  start(true);
  push(*luld_tx, quillon::LuldUpdate{3.5, 3.0});
  ASSERT_TRUE(fx.app->wait_for_count("luld-update", 1));
  luld_stop->send(true);
  ASSERT_TRUE(finished_soon(fx, tasks.back()));
  EXPECT_EQ(fx.app->events(),
            (std::vector<testing::Event>{
                {"luld-connection-status", R"({"connected":true})"},
                {"luld-update", R"({"symbol":"ABAT","limit_up":3.5,"limit_down":3.0,"indicator":null})"},
                {"luld-connection-status", R"({"connected":false})"}}));
}

TEST_F(LuldPump, SwitchOffStillForwardsBandsAndReportsFalseWhenTheChannelCloses) {
  start(false);
  push(*luld_tx, quillon::LuldUpdate{10.25, 9.75});
  luld_tx.reset();
  ASSERT_TRUE(finished_soon(fx, tasks.back()));
  EXPECT_EQ(fx.app->events(),
            (std::vector<testing::Event>{
                {"luld-update", R"({"symbol":"ABAT","limit_up":10.25,"limit_down":9.75,"indicator":null})"},
                {"luld-connection-status", R"({"connected":false})"}}));
}

TEST_F(LuldPump, AbortedPumpSendsNothingMore) {
  start(false);
  tasks.back().abort();
  ASSERT_TRUE(finished_soon(fx, tasks.back()));
  EXPECT_TRUE(luld_status().empty());
}

}  // namespace
}  // namespace quillon_gui
