// The QUIC tunnel on loopback: bulk throughput through the tunnel and, in the same run, over plain
// TCP to the same backend (MB/s of each, their ratio, and the process's CPU time per MB of each,
// with the relay's thread's share of the tunnel's); small-message round trips through the
// tunnel (p50, p99); and the process's resident memory while a TCP client reads a large download
// slowly (flow control must hold the data in bounded buffers, and nothing may be lost).
// It runs on the tunnel tests' bed, whose runtime has two workers: a carrier's figures, not the
// viewer's; native_feed_bench drives the tunnel on the viewer's own runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../../tests/core/broker/tunnel_client/tunnel_support.hpp"
#include "quic_relay/quic_relay.hpp"
#include "tcp_backend/tcp_backend.hpp"
#include "test_support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::testing::TcpClient;
using quillon::testing::TunnelHarness;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1e6;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Whether `part` is the source's pattern from byte `at` on, compared a block at a time: a byte loop
// here would cost as much as the transfer it checks.
bool matches_pattern(const std::string& part, std::uint64_t at) {
  static const std::string reference = [] {
    std::string r((1u << 20) + 26, '\0');
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(tcp_backend::pattern_byte(i));
    return r;
  }();
  const std::size_t phase = static_cast<std::size_t>(at % 26);
  for (std::size_t done = 0; done < part.size();) {
    const std::size_t n = std::min(part.size() - done, reference.size() - 26);
    if (std::memcmp(part.data() + done, reference.data() + (phase + done) % 26, n) != 0) return false;
    done += n;
  }
  return true;
}

// One backend, the relay forwarding "ibkr" to it, and a tunnel in front.
struct Bed {
  tcp_backend::TcpBackend backend;
  quic_relay::QuicRelay relay;
  TunnelHarness tunnel;
  quillon::tunnel_client::Tcp::endpoint address;
  quillon::tunnel_client::Tcp::endpoint direct;

  explicit Bed(tcp_backend::Options options) : backend(std::move(options)), relay(relay_options(backend.port())) {
    address = *tunnel.start(relay.url());
    direct = quillon::tunnel_client::Tcp::endpoint(boost::asio::ip::address_v4::loopback(), backend.port());
  }

  static quic_relay::Options relay_options(std::uint16_t port) {
    setenv("SSL_CERT_FILE", (quillon::test_ca::dir() + "/ca.pem").c_str(), 1);
    auto o = quic_relay::tunnel_options({{"ibkr", port}});
    return o;
  }
};

// Sends `bytes` to a sink and waits for its "END:<n>": seconds taken, or a negative value when the
// count came back wrong.
double upload(const quillon::tunnel_client::Tcp::endpoint& to, std::uint64_t bytes) {
  const std::string chunk(256 * 1024, 'u');
  const auto start = Clock::now();
  auto client = TcpClient::connect(to);
  if (!client) return -1;
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size())
    if (!client->write(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent)))))
      return -1;
  client->shutdown_send();
  std::string answer;
  if (!client->reaches_end(&answer, 120s) || answer != "END:" + std::to_string(bytes)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a source's download to its end, checking every byte: seconds taken, or negative.
double download(const quillon::tunnel_client::Tcp::endpoint& to, std::uint64_t bytes) {
  const auto start = Clock::now();
  auto client = TcpClient::connect(to);
  if (!client) return -1;
  std::uint64_t got = 0;
  while (got < bytes) {
    const std::string part = client->read(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, bytes - got)), 60s);
    if (part.empty() || !matches_pattern(part, got)) return -1;
    got += part.size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Arg 0: client to backend; arg 1: backend to client. Bytes per transfer: range(1) MB.
void BM_TunnelVsTcpBulk(benchmark::State& state) {
  const bool down = state.range(0) == 1;
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(1)) * 1'000'000;
  tcp_backend::Options options{down ? tcp_backend::Behaviour::Source : tcp_backend::Behaviour::Sink};
  options.source_bytes = bytes;
  Bed bed(options);
  double tunnel_s = 0, tcp_s = 0, tunnel_cpu = 0, tcp_cpu = 0, relay_cpu = 0;
  std::uint64_t moved = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds(), relay0 = bed.relay.thread_cpu_seconds();
    const double t = down ? download(bed.address, bytes) : upload(bed.address, bytes);
    const double cpu1 = process_cpu_seconds(), relay1 = bed.relay.thread_cpu_seconds();
    const double p = down ? download(bed.direct, bytes) : upload(bed.direct, bytes);
    const double cpu2 = process_cpu_seconds();
    if (t < 0 || p < 0) {
      state.SkipWithError("a transfer failed or lost bytes");
      return;
    }
    tunnel_s += t;
    tcp_s += p;
    tunnel_cpu += cpu1 - cpu0;
    relay_cpu += relay1 - relay0;
    tcp_cpu += cpu2 - cpu1;
    moved += bytes;
  }
  const double mb = static_cast<double>(moved) / kMB;
  const double tunnel_rate = mb / tunnel_s;
  const double tcp_rate = mb / tcp_s;
  state.counters["tunnel_MBps"] = tunnel_rate;
  state.counters["tcp_MBps"] = tcp_rate;
  state.counters["tunnel_to_tcp"] = tunnel_rate / tcp_rate;
  // Milliseconds of CPU (every thread of the process: client, relay, backend) per MB moved.
  state.counters["tunnel_cpu_ms_per_MB"] = 1e3 * tunnel_cpu / mb;
  state.counters["relay_cpu_ms_per_MB"] = 1e3 * relay_cpu / mb;
  state.counters["tcp_cpu_ms_per_MB"] = 1e3 * tcp_cpu / mb;
}

// One tunnelled connection to an echo backend; each iteration sends range(0) bytes and waits for
// them to come back.
void BM_TunnelRoundTrip(benchmark::State& state) {
  Bed bed(tcp_backend::Options{tcp_backend::Behaviour::Echo});
  auto client = TcpClient::connect(bed.address);
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  // The first exchange makes the QUIC connection; it is not a round trip of a running tunnel.
  if (!client || !client->write(message) || client->read(message.size()) != message) {
    state.SkipWithError("no tunnel");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client->write(message) || client->read(message.size()) != message) {
      state.SkipWithError("echo lost");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

std::uint64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// The backend writes range(0) MB as fast as it can; the TCP client reads 64 KiB every 2 ms
// (about 30 MB/s). Reports how far resident memory rose above where it stood after the first
// megabyte, and checks every byte.
void BM_TunnelSlowReaderMemory(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  tcp_backend::Options options{tcp_backend::Behaviour::Source};
  options.source_bytes = bytes;
  Bed bed(options);
  std::uint64_t peak_growth = 0;
  for (auto _ : state) {
    auto client = TcpClient::connect(bed.address);
    if (!client) {
      state.SkipWithError("no tunnel");
      return;
    }
    std::uint64_t got = 0, baseline = 0;
    while (got < bytes) {
      const std::string part = client->read(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, bytes - got)), 60s);
      if (part.empty()) {
        state.SkipWithError("download ended early");
        return;
      }
      if (!matches_pattern(part, got)) {
        state.SkipWithError("a byte was lost or changed");
        return;
      }
      got += part.size();
      const std::uint64_t rss = rss_bytes();
      if (baseline == 0 && got >= 1'000'000) baseline = rss;
      if (baseline && rss > baseline) peak_growth = std::max(peak_growth, rss - baseline);
      std::this_thread::sleep_for(2ms);
    }
  }
  state.counters["rss_growth_MB"] = static_cast<double>(peak_growth) / kMB;
  state.counters["downloaded_MB"] = static_cast<double>(bytes) / kMB;
}

}  // namespace

BENCHMARK(BM_TunnelVsTcpBulk)->Args({0, 200})->Args({1, 200})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelRoundTrip)->Arg(64)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelSlowReaderMemory)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
