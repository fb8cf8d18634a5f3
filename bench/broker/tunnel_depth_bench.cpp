// Depth rows per second end to end on the "quic-tunnel" road: the fake gateway writes a flood of
// depth rows to its TCP connection, the fake relay carries them over QUIC (real TLS, test CA) to our
// tunnel, the tunnel hands them to the TWS client on its local port, the depth subscription turns
// them into updates and the depth pump applies each one to the book. A round is timed from the
// gateway's first byte to the last row applied; the book's update count must reach exactly the rows
// sent, so a lost row shows as a failed run. The session is started by the connect sequence itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/counting_handle.hpp"
#include "bench_support/depth_flood.hpp"
#include "fake_tws/gateway.hpp"
#include "session.hpp"
#include "quic_relay/quic_relay.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "state.hpp"
#include "test_support/test_ca.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRowsPerRound = 500'000;

rt::Task<std::uint64_t> applied_rows(std::shared_ptr<quillon_gui::AppState> state) {
  auto book = co_await state->book.lock();
  co_return book->update_count;
}

void BM_DepthRowsGatewayThroughTunnelToPump(benchmark::State& state) {
  setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1);
  fake_tws::Gateway gw;
  auto relay_options = quic_relay::tunnel_options({{"ibkr", gw.port()}});
  relay_options.accepted_api_key = "bench-key";
  quic_relay::QuicRelay relay(relay_options);
  // One worker per processor, as the application runs.
  rt::Runtime runtime;

  // The session starts as the connect command starts it: the connect sequence takes the tunnel
  // path, which starts the tunnel, the broker session, its subscriptions and the pumps.
  quillon_gui::AppSettings settings{"ws://127.0.0.1:1/ws", std::string("bench-key"), "quic-tunnel",
                                    "quic://127.0.0.1:1", relay.url(), "gateway.invalid:4002"};
  auto app_state = std::make_shared<quillon_gui::AppState>(runtime.executor(), settings, 10, 10, false);
  auto app = std::make_shared<quillon::bench::CountingHandle>();
  quillon::Status connected = rt::block_on(runtime.executor(), quillon_gui::connect_inner(app, app_state, "BENCH"));
  if (!connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  std::optional<fake_tws::Fields> request = gw.wait_for("10");
  if (!request) {
    state.SkipWithError("the gateway saw no depth request");
    return;
  }
  const std::vector<std::uint8_t> bytes = quillon::bench::depth_flood(gw, std::stoi(request->at(2)), kRowsPerRound);

  std::uint64_t applied = 0;
  std::int64_t rows = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::uint64_t target = applied + static_cast<std::uint64_t>(kRowsPerRound);
    const auto start = Clock::now();
    gw.send_raw(bytes);
    // Polled rather than signalled, so that the pump runs exactly as in the application.
    const auto deadline = start + std::chrono::seconds(120);
    while ((applied = rt::block_on(runtime.executor(), applied_rows(app_state))) < target && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    const double round = std::chrono::duration<double>(Clock::now() - start).count();
    if (applied != target) {
      state.SkipWithError("rows were lost");
      break;
    }
    state.SetIterationTime(round);
    seconds += round;
    rows += kRowsPerRound;
  }
  rt::block_on(runtime.executor(), quillon_gui::disconnect_inner(app_state));
  state.SetItemsProcessed(rows);
  state.counters["rows_per_s"] = seconds > 0 ? static_cast<double>(rows) / seconds : 0.0;
  state.counters["events_emitted"] = static_cast<double>(app->emitted.load());
}
BENCHMARK(BM_DepthRowsGatewayThroughTunnelToPump)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
