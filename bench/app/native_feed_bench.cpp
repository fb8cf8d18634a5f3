// The viewer's native side whole, at a fixed rate: a fake relay (or the fake gateway behind the
// fake tunnel relay) sends depth rows on a 1 ms schedule, the session the connect sequence starts
// carries them through the feed client, its channels and the pumps into the book, and the depth
// pump's events go to a counting stand-in for the window. Each carrier runs twice in one run: on the
// runtime the viewer uses (one worker per processor) and beside it on a one-worker runtime.
//
// Figures per run: rows sent and applied (every row must be), the lag from a row's send to its
// application in the book (sampled every millisecond, so to within a millisecond), and the CPU of
// the viewer's own threads per row (the relay's, the gateway's and this loop's threads excluded)
// and how often those threads went to sleep per row (each sleep is a wake-up to pay for).
// NATIVE_FEED_SECONDS sets the length of each run (default 10 s).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/counting_handle.hpp"
#include "fake_tws/gateway.hpp"
#include "quic_relay/quic_relay.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "state.hpp"
#include "test_support/l2_records.hpp"
#include "test_support/test_ca.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRowsPerSecond = 20'000.0;
constexpr auto kTick = std::chrono::milliseconds(1);
// How long the rows still on their way get once the schedule has ended.
constexpr auto kSettle = std::chrono::seconds(20);

enum Carrier : int { kWss = 0, kQuic = 1, kTunnel = 2 };

double run_seconds() {
  const char* text = std::getenv("NATIVE_FEED_SECONDS");
  const double s = text ? std::atof(text) : 0.0;
  return s > 0 ? s : 10.0;
}

// The relays serve the throw-away test CA's certificate; verification stays on. Set before main,
// ahead of any TLS library's start-up.
const bool kTestCaTrusted = setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1) == 0;

// ---- CPU of the viewer's threads ----

std::set<long> thread_ids() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

struct ThreadTimes {
  std::uint64_t cpu_ns = 0;
  // Times a thread went to sleep: each one is a wake-up later.
  std::uint64_t sleeps = 0;
};

// Of every thread not in `foreign`.
ThreadTimes times_except(const std::set<long>& foreign) {
  ThreadTimes total;
  for (long id : thread_ids()) {
    if (foreign.count(id)) continue;
    const std::string dir = "/proc/self/task/" + std::to_string(id);
    std::ifstream sched(dir + "/schedstat");
    std::uint64_t ns = 0;
    if (sched >> ns) total.cpu_ns += ns;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.sleeps += std::stoull(line.substr(24));
  }
  return total;
}

// ---- the rows, as each carrier sends them ----

std::vector<std::vector<std::uint8_t>> relay_rows(std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    quillon::L2Message m{quillon::L2Message::Depth{"ABAT", static_cast<std::int32_t>(i % 20), i < 20 ? 0 : 1,
                                                   i % 2 ? "ask" : "bid", 3.25 + 0.01 * static_cast<double>(i % 20),
                                                   static_cast<std::int64_t>(100 + i % 900), "NSDQ"}};
    out.push_back(quillon::test_records::encode_envelope(i + 1, m));
  }
  return out;
}

// Sends rows [from, to) of its schedule; everything the session needs besides.
struct Bed {
  virtual ~Bed() = default;
  virtual quillon_gui::AppSettings settings() = 0;
  // After the connect sequence: true once the feed is subscribed and rows can go.
  virtual bool wait_subscribed() = 0;
  virtual void send(std::size_t from, std::size_t to) = 0;
};

struct WssBed : Bed {
  explicit WssBed(std::size_t n) : rows(relay_rows(n)) {}
  quillon_gui::AppSettings settings() override {
    return {relay.url("/l2"), std::nullopt, "ws", "quic://127.0.0.1:1", "quic://127.0.0.1:1", ""};
  }
  bool wait_subscribed() override { return relay.wait_for_connections(1) && relay.wait_for_texts(1); }
  void send(std::size_t from, std::size_t to) override {
    std::vector<std::vector<std::uint8_t>> part(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                                rows.begin() + static_cast<std::ptrdiff_t>(to));
    relay.send_bulk(quillon::testing::FakeWsRelay::in_bulk(part));
  }
  std::vector<std::vector<std::uint8_t>> rows;
  quillon::testing::FakeWsRelay relay;
};

// One row a one-way stream: lossless, so that every row sent must be applied.
struct QuicBed : Bed {
  explicit QuicBed(std::size_t n) : rows(relay_rows(n)) {}
  quillon_gui::AppSettings settings() override {
    return {"ws://127.0.0.1:1/ws", std::nullopt, "quic", relay.url(), "quic://127.0.0.1:1", ""};
  }
  bool wait_subscribed() override { return relay.wait_for_lines(2); }
  void send(std::size_t from, std::size_t to) override {
    std::vector<quic_relay::Record> part;
    part.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) part.push_back(quic_relay::Record::stream(quic_relay::framed(rows[i])));
    relay.send(std::move(part));
  }
  std::vector<std::vector<std::uint8_t>> rows;
  quic_relay::QuicRelay relay;
};

quic_relay::Options tunnel_relay_options(std::uint16_t gateway_port) {
  auto options = quic_relay::tunnel_options({{"ibkr", gateway_port}});
  options.accepted_api_key = "bench-key";
  return options;
}

// Market-depth rows from the fake gateway, through the fake tunnel relay and our tunnel.
struct TunnelBed : Bed {
  explicit TunnelBed(std::size_t n) : n_rows(n), relay(tunnel_relay_options(gw.port())) {}
  quillon_gui::AppSettings settings() override {
    return {"ws://127.0.0.1:1/ws", std::string("bench-key"), "quic-tunnel", "quic://127.0.0.1:1", relay.url(),
            "gateway.invalid:4002"};
  }
  bool wait_subscribed() override {
    std::optional<fake_tws::Fields> request = gw.wait_for("10");
    if (!request) return false;
    const std::int32_t req = std::stoi(request->at(2));
    static const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
    offsets.reserve(n_rows + 1);
    for (std::size_t i = 0; i < n_rows; ++i) {
      offsets.push_back(bytes.size());
      const int position = static_cast<int>(i % 10);
      const int side = static_cast<int>((i / 10) % 2);
      const double price = side == 1 ? 99.99 - 0.01 * position : 100.01 + 0.01 * position;
      const int operation = i < 20 ? 0 : 1;
      const fake_tws::Fields frame =
          gw.depth_row_mm(req, position, venues[i % 5], operation, side, price, std::to_string(100 * (1 + i % 37)), true);
      const std::vector<std::uint8_t> one = fake_tws::Gateway::encode(frame);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    offsets.push_back(bytes.size());
    return true;
  }
  void send(std::size_t from, std::size_t to) override {
    gw.send_raw(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offsets[from]),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(offsets[to])));
  }
  std::size_t n_rows;
  fake_tws::Gateway gw;
  quic_relay::QuicRelay relay;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> offsets;
};

std::unique_ptr<Bed> make_bed(int carrier, std::size_t n) {
  switch (carrier) {
    case kWss:
      return std::make_unique<WssBed>(n);
    case kQuic:
      return std::make_unique<QuicBed>(n);
    default:
      return std::make_unique<TunnelBed>(n);
  }
}

rt::Task<std::uint64_t> applied_rows(std::shared_ptr<quillon_gui::AppState> state) {
  auto book = co_await state->book.lock();
  co_return book->update_count;
}

struct Sample {
  Clock::time_point at;
  std::uint64_t rows;  // rows sent (for a send) or applied (for a look at the book) by then
};

// Lag of every row: from the send that carried it to the first look at the book that found it.
std::vector<double> lags_ms(const std::vector<Sample>& sends, const std::vector<Sample>& looks) {
  std::vector<double> out;
  std::size_t look = 0;
  std::uint64_t row = 0;
  for (const Sample& s : sends) {
    for (; row < s.rows; ++row) {
      while (look < looks.size() && looks[look].rows < row + 1) ++look;
      if (look == looks.size()) return out;
      out.push_back(std::chrono::duration<double, std::milli>(looks[look].at - s.at).count());
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// CPU per row of the viewer's runtime run of each carrier, for the one-worker run after it.
std::map<int, double> default_cpu_per_row;

const char* carrier_name(int carrier) { return carrier == kWss ? "wss" : carrier == kQuic ? "quic" : "tunnel"; }

void BM_NativeFeedAtFixedRate(benchmark::State& state) {
  const int carrier = static_cast<int>(state.range(0));
  const auto workers = static_cast<unsigned>(state.range(1));
  if (!kTestCaTrusted) state.SkipWithError("cannot set SSL_CERT_FILE");
  const double seconds = run_seconds();
  const auto total = static_cast<std::size_t>(seconds * kRowsPerSecond);
  state.SetLabel(std::string(carrier_name(carrier)) + (workers == 0 ? ", viewer's runtime" : ", one worker"));

  std::unique_ptr<Bed> bed = make_bed(carrier, total);
  // The looks at the book run on a runtime of their own, so that they add no work to the one
  // measured; its thread, like the relay's and this one, is left out of the CPU figure.
  rt::Runtime looker(1);
  const std::set<long> foreign = thread_ids();
  rt::Runtime runtime(workers);
  auto app_state = std::make_shared<quillon_gui::AppState>(runtime.executor(), bed->settings(), 10, 10, false);
  auto app = std::make_shared<quillon::bench::CountingHandle>();
  quillon::Status connected = rt::block_on(runtime.executor(), quillon_gui::connect_inner(app, app_state, "ABAT"));
  if (!connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  if (!bed->wait_subscribed()) {
    state.SkipWithError("the feed did not subscribe");
    return;
  }

  std::vector<Sample> sends;
  std::vector<Sample> looks;
  sends.reserve(static_cast<std::size_t>(seconds * 1000) + 16);
  looks.reserve(static_cast<std::size_t>(seconds * 1000) * 2 + 16);
  std::uint64_t applied = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t sleeps = 0;
  double elapsed = 0.0;
  for (auto _ : state) {
    const ThreadTimes before = times_except(foreign);
    const auto start = Clock::now();
    std::size_t sent = 0;
    auto next = start;
    auto last_change = start;
    for (;;) {
      const auto now = Clock::now();
      if (sent < total) {
        const auto due = std::min(
            total, static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * kRowsPerSecond));
        if (due > sent) {
          bed->send(sent, due);
          sent = due;
          sends.push_back({now, sent});
        }
      }
      const std::uint64_t seen = rt::block_on(looker.executor(), applied_rows(app_state));
      const auto looked = Clock::now();
      looks.push_back({looked, seen});
      if (seen != applied) last_change = looked;
      applied = seen;
      if (sent == total && applied >= total) break;
      if (sent == total && looked - last_change > kSettle) break;
      next += kTick;
      if (next < looked) next = looked;
      std::this_thread::sleep_until(next);
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const ThreadTimes after = times_except(foreign);
    cpu_ns = after.cpu_ns - before.cpu_ns;
    sleeps = after.sleeps - before.sleeps;
    state.SetIterationTime(elapsed);
  }
  rt::block_on(runtime.executor(), quillon_gui::disconnect_inner(app_state));

  const std::vector<double> lags = lags_ms(sends, looks);
  const double cpu_per_row_us = applied ? 1e-3 * static_cast<double>(cpu_ns) / static_cast<double>(applied) : 0.0;
  state.counters["workers"] = static_cast<double>(runtime.threads());
  state.counters["rows_sent"] = static_cast<double>(total);
  state.counters["rows_applied"] = static_cast<double>(applied);
  state.counters["lag_p50_ms"] = percentile(lags, 0.50);
  state.counters["lag_p99_ms"] = percentile(lags, 0.99);
  state.counters["lag_max_ms"] = lags.empty() ? 0.0 : *std::max_element(lags.begin(), lags.end());
  state.counters["cpu_us_per_row"] = cpu_per_row_us;
  state.counters["sleeps_per_row"] = applied ? static_cast<double>(sleeps) / static_cast<double>(applied) : 0.0;
  state.counters["cpu_share_of_one_core"] = elapsed > 0 ? 1e-9 * static_cast<double>(cpu_ns) / elapsed : 0.0;
  if (workers == 0) {
    default_cpu_per_row[carrier] = cpu_per_row_us;
  } else if (auto it = default_cpu_per_row.find(carrier); it != default_cpu_per_row.end() && cpu_per_row_us > 0) {
    // Registered after the viewer's runtime run of the same carrier.
    state.counters["viewer_to_one_worker_cpu"] = it->second / cpu_per_row_us;
  }
  if (applied != total) state.SkipWithError("rows were not all applied");
}
// Each carrier on the viewer's runtime (0: one worker per processor), then on one worker.
BENCHMARK(BM_NativeFeedAtFixedRate)
    ->ArgNames({"carrier", "workers"})
    ->Args({kWss, 0})
    ->Args({kWss, 1})
    ->Args({kQuic, 0})
    ->Args({kQuic, 1})
    ->Args({kTunnel, 0})
    ->Args({kTunnel, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
