// Rendering cost of the page in WebKitGTK, the engine the program runs on: our window shell opens
// the configured window with the page files and one extra script (bench.js), which times the
// page's handlers with the page's own clock; this side answers the page's start-up commands,
// starts the run and prints the figures. Run on a display (bench/page/run.sh uses a private Xvfb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace page_bench {
const shell::EmbeddedAssets& page_assets();
shell::AppConfig app_config();
}  // namespace page_bench

namespace {

using Json = nlohmann::json;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void print_line(const char* label, std::vector<double> xs) {
  if (xs.empty()) return;
  std::sort(xs.begin(), xs.end());
  const auto at = [&](double q) { return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * xs.size()))]; };
  double sum = 0;
  for (double x : xs) sum += x;
  std::printf("  %-26s median %.3f ms, p95 %.3f ms, mean %.3f ms\n", label, at(0.5), at(0.95), sum / xs.size());
}

std::vector<double> numbers(const Json& j) {
  std::vector<double> out;
  if (j.is_array())
    for (const auto& x : j) out.push_back(x.get<double>());
  return out;
}

}  // namespace

int main() {
  const int depth_runs = env_int("PAGE_BENCH_DEPTH_RUNS", 400);
  const int trade_batches = env_int("PAGE_BENCH_TRADE_BATCHES", 50);
  int status = 1;

  auto handler = [&](shell::Invocation& inv) {
    const auto& c = inv.command;
    if (c == "get_state") {
      inv.responder.resolve(Json{{"symbol", "ABAT"}, {"connected", true}, {"depth", 50}, {"ibkr_rows", 10},
                                 {"company_info", nullptr}, {"stats_visible", true}, {"always_on_top", false}});
    } else if (c == "get_version") {
      inv.responder.resolve(Json("bench"));
    } else if (c == "bench_ready") {
      inv.responder.resolve(Json(nullptr));
      (void)inv.app.emit("bench-start",
                         Json{{"depth_runs", depth_runs}, {"trade_batches", trade_batches}}.dump());
    } else if (c == "bench_result") {
      inv.responder.resolve(Json(nullptr));
      const auto& r = inv.args;
      std::printf("WebKitGTK (%s), window %d x %d\n", r.value("agent", std::string()).c_str(), r.value("width", 0),
                  r.value("height", 0));
      std::printf("depth-update, depth 50 x 3 exchanges (%d rows), %d runs in batches of 10 (goal: script <= 2 ms, with layout <= 4 ms):\n",
                  r["depth"].value("rows", 0), depth_runs);
      print_line("script", numbers(r["depth"]["script"]));
      print_line("script + style + layout", numbers(r["depth"]["total"]));
      std::printf("depth-update, depth 50 x 1-3 exchanges, every price moving (%d rows now), %d runs in batches of 10:\n",
                  r["moving"].value("rows", 0), depth_runs);
      print_line("script", numbers(r["moving"]["script"]));
      print_line("script + style + layout", numbers(r["moving"]["total"]));
      std::printf("trade-update, %d rows kept, %d batches of 200 (goal: with layout <= 0.5 ms per print):\n",
                  r["trades"].value("rows", 0), trade_batches);
      print_line("script", numbers(r["trades"]["script"]));
      print_line("script + style + layout", numbers(r["trades"]["total"]));
      std::fflush(stdout);
      status = 0;
      inv.window.close();
    } else {
      // Every other command of the page: answered as a setter is, with nothing.
      inv.responder.resolve(Json(nullptr));
    }
    return true;
  };

  // A page that never reports (its timing script not loaded, say) must not hold the run forever.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(3));
    std::fprintf(stderr, "page webkit bench: no figures from the page within 3 minutes\n");
    std::_Exit(1);
  }).detach();

  auto built = shell::Builder(page_bench::app_config(), page_bench::page_assets()).invoke_handler(handler).build();
  if (!built.shell) {
    std::fprintf(stderr, "page webkit bench: %s\n", built.error.c_str());
    return 1;
  }
  built.shell->run();
  if (status != 0) std::fprintf(stderr, "page webkit bench: the page closed before it reported\n");
  return status;
}
