// The trades pump over the real window shell, with a page that draws slowly (flow_page/): the
// events waiting for the page are bounded, so the page holds the pump back and the pump its
// channel, nothing is lost and the order holds; a pump that waits for room ends when aborted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "pumps.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "shell/shell.hpp"
#include "shell_handle.hpp"

namespace gui_flow {
const shell::EmbeddedAssets& pages();
}

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using quillon::TradeUpdate;

constexpr std::size_t kWaitingEvents = 8;   // the page queue's bound in this test
constexpr std::size_t kChannel = 16;        // the trades channel's capacity in this test
constexpr std::int64_t kPrints = 600;       // a multiple of the page's report step (25)
constexpr auto kStall = 10s;                // how long the page takes over the print from "STALL"

shell::AppConfig flow_config() {
  shell::AppConfig c;
  c.product_name = "flow check";
  c.version = "1.0.0";
  c.identifier = "com.example.flow-check";
  c.package_name = "flow-check";
  c.csp = "default-src 'self';";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "flow";
  main.width = 400;
  main.height = 300;
  c.windows = {main};
  c.grants = {{{"main"}, {"default"}}};
  c.page_queue.max_events = kWaitingEvents;
  c.page_queue.batch_events = 4;
  return c;
}

TradeUpdate print(std::int64_t size, std::string exchange = "X") {
  return {"09:30:00", 1.25, size, std::move(exchange)};
}

struct Outcome {
  std::string build_error;
  std::int64_t seen_when_fed = -1;  // how far the page had come when the feed had sent its last print
  bool all_seen = false;
  bool pump_parked = false;         // the channel stayed full while the page was stalled
  std::int64_t sent_after_stall = 0;
  bool abort_ended_in_time = false;
  Json page;                        // every size the page got, in order
};

Outcome run_flow() {
  Outcome out;
  rt::Runtime runtime(0);
  std::mutex m;
  std::condition_variable cv;
  std::int64_t seen = 0;
  bool finished = false;
  std::optional<shell::App> app;
  std::thread scenario;

  auto trades = rt::channel<TradeUpdate>(kChannel);
  auto& trades_tx = trades.first;
  auto stop = rt::watch(false);
  rt::JoinHandle pump;

  auto send = [&](TradeUpdate t) { return rt::block_on(runtime.executor(), trades_tx.send(std::move(t))); };
  auto run_scenario = [&] {
    // The whole feed as fast as the channel takes it.
    for (std::int64_t i = 0; i < kPrints; ++i) send(print(i));
    {
      std::unique_lock lock(m);
      out.seen_when_fed = seen;
      out.all_seen = cv.wait_for(lock, 60s, [&] { return seen >= kPrints; });
    }
    // The page stops drawing for a while; the pump must end up waiting for room with a print in
    // hand, and the channel full behind it.
    send(print(kPrints, "STALL"));
    for (std::int64_t i = kPrints + 1; i < kPrints + 2000 && !out.pump_parked; ++i) {
      auto back = trades_tx.try_send(print(i));
      if (back) {
        std::this_thread::sleep_for(300ms);  // not taken for this long: the pump is not taking
        back = trades_tx.try_send(std::move(*back));
        out.pump_parked = back.has_value();
      }
      if (!back) ++out.sent_after_stall;
    }
    pump.abort();
    auto joined = std::async(std::launch::async, [&] { rt::block_on(runtime.executor(), pump.join()); });
    out.abort_ended_in_time = joined.wait_for(kStall / 2) == std::future_status::ready;
    joined.wait();

    // Runs once the page is done with what it was given.
    std::promise<shell::Evaluated> report;
    app->window("main")->evaluate("window.flowReport()", [&](shell::Evaluated e) { report.set_value(e); });
    auto got = report.get_future().get();
    if (got.ok) out.page = Json::parse(got.text, nullptr, false);
    app->window("main")->close();
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  };

  auto handler = [&](shell::Invocation& inv) -> bool {
    if (inv.command == "ready") {
      inv.responder.resolve(Json(nullptr));
      if (!scenario.joinable()) scenario = std::thread(run_scenario);
      return true;
    }
    if (inv.command == "seen") {
      std::lock_guard lock(m);
      seen = std::max<std::int64_t>(seen, inv.args.value("n", 0));
      cv.notify_all();
      inv.responder.resolve(Json(nullptr));
      return true;
    }
    return false;
  };

  auto built = shell::Builder(flow_config(), gui_flow::pages())
                   .invoke_handler(handler)
                   .setup([&](shell::App& a) {
                     app = a;
                     pump = rt::spawn(runtime.executor(),
                                      quillon_gui::ws_trades_background(quillon_gui::make_app_handle(a),
                                                                        std::move(trades.second),
                                                                        stop.first.subscribe()));
                   })
                   .build();
  if (!built.shell) {
    out.build_error = built.error;
    return out;
  }
  // A page that never gets going must not hang the suite.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 120s, [&] { return finished; })) {
      lock.unlock();
      if (auto w = app->window("main")) w->close();
    }
  });
  built.shell->run();
  {
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  }
  watchdog.join();
  if (scenario.joinable()) scenario.join();
  pump.abort();
  runtime.shutdown();
  return out;
}

const Outcome& outcome() {
  static const Outcome o = run_flow();
  return o;
}

TEST(PageFlow, ASlowPageHoldsThePumpAndItsFeedBack) {
  ASSERT_EQ(outcome().build_error, "");
  ASSERT_TRUE(outcome().all_seen) << "the page saw " << outcome().seen_when_fed;
  // The feed can only be ahead of the page by what the channel, the pump's hand, the page queue and
  // the page's reports in flight hold: the page queue's bound, the channel, a batch or two, and
  // the report step.
  EXPECT_GE(outcome().seen_when_fed, kPrints - std::int64_t{kWaitingEvents + kChannel + 8 + 50})
      << "the feed ran ahead of the page";
}

TEST(PageFlow, EveryPrintReachesThePageOnceAndInOrder) {
  const Json& page = outcome().page;
  ASSERT_TRUE(page.is_array()) << page.dump();
  ASSERT_GE(page.size(), static_cast<std::size_t>(kPrints + 1));
  for (std::size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], static_cast<std::int64_t>(i)) << "at " << i;
}

TEST(PageFlow, APumpWaitingForRoomEndsWhenAbortedAndItsPrintNeverArrives) {
  ASSERT_TRUE(outcome().pump_parked) << "the feed was never held back while the page stood still";
  EXPECT_TRUE(outcome().abort_ended_in_time) << "the aborted pump waited for the page";
  const Json& page = outcome().page;
  ASSERT_TRUE(page.is_array());
  const auto after_stall = static_cast<std::int64_t>(page.size()) - kPrints;
  EXPECT_LE(after_stall, static_cast<std::int64_t>(kWaitingEvents)) << "no more than the bound went to a stalled page";
  EXPECT_LT(after_stall, outcome().sent_after_stall + 1) << "what the aborted pump held, or never took, stays away";
}

}  // namespace
