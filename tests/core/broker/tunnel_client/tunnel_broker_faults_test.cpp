// A whole broker session carried by the tunnel over a lossy, slow path: the TWS client speaks to
// the tunnel's local port, the tunnel's QUIC connection crosses the UDP fault proxy (2% loss each
// way, 30 ms each way), and the fake tunnel relay forwards the stream to the fake gateway. The
// gateway's every row, print and tick must come out of the four channels intact and in its order,
// the TWS stream must never be corrupted, and nothing may pile up in memory while the depth reader
// stalls and the path is slow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../fault_seed.hpp"
#include "fake_tws/gateway.hpp"
#include "fault_proxy/udp_proxy.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/ibkr_client.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "tunnel_support.hpp"

namespace quillon::testing {
namespace {

using fault_proxy::Direction;

constexpr std::int64_t kFirstPrint = 1705329000;  // 2024-01-15 14:30:00 UTC
// What the hops may hold between them: the relay's forward window (1 MiB), the tunnel's stream
// window (1 MiB), the TWS client's buffer and a full depth channel, with room to spare.
constexpr std::size_t kHeapBound = 4u * 1024 * 1024;

// What the gateway sends, numbered so that order and content can be checked one by one. A depth
// row's market maker is long, so that rows span packets and a lost packet cuts through frames; its
// letters vary with the seed.
struct Script {
  std::uint64_t seed;
  std::size_t rows, prints, ticks;
  std::int32_t depth_req = -1, trades_req = -1, volume_req = -1;

  DepthUpdate depth_of(std::size_t i) const {
    std::string mm = "V" + std::to_string(i) + ":";
    fault_proxy::Rng rng(seed ^ (i * 0x9e3779b97f4a7c15ull));
    while (mm.size() < 400) mm += static_cast<char>('a' + rng.next() % 26);
    // The first ten of each side are inserts at its end, the rest updates in place, so that the
    // gateway's list of each side is the book's rows one for one.
    return DepthUpdate{static_cast<std::int32_t>((i / 2) % 10), i < 20 ? DepthOperation::Insert : DepthOperation::Update,
                       i % 2 ? BookSide::Bid : BookSide::Ask, 100.0 + 0.01 * static_cast<double>(i % 1000),
                       static_cast<std::int64_t>(i + 1), std::move(mm)};
  }

  static TradeUpdate trade_of(std::size_t k) {
    const std::int64_t t = kFirstPrint + static_cast<std::int64_t>(k);
    char time[16];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld", static_cast<long long>(t / 3600 % 24),
                  static_cast<long long>(t / 60 % 60), static_cast<long long>(t % 60));
    return TradeUpdate{time, 50.0 + 0.01 * static_cast<double>(k % 500), static_cast<std::int64_t>(k + 1),
                       "T" + std::to_string(k)};
  }

  // Even ticks carry the day's volume, odd ones an RT Volume text with the VWAP in its fifth field.
  static RtVolumeUpdate volume_of(std::size_t k) {
    if (k % 2 == 0) return RtVolumeUpdate{1000.0 * static_cast<double>(k + 1), 0.0};
    return RtVolumeUpdate{0.0, 20.0 + 0.0001 * static_cast<double>(k)};
  }

  static std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  // The frames of item `i`: a depth row every time, a trade print every third, a volume tick
  // every seventh.
  void append(const fake_tws::Gateway& g, std::size_t i, std::vector<std::uint8_t>& out) const {
    auto add = [&](const fake_tws::Fields& f) {
      const auto bytes = fake_tws::Gateway::encode(f);
      out.insert(out.end(), bytes.begin(), bytes.end());
    };
    const DepthUpdate d = depth_of(i);
    add(g.depth_row_mm(depth_req, d.position, d.exchange, d.operation == DepthOperation::Insert ? 0 : 1,
                       d.side == BookSide::Bid ? 1 : 0, d.price, std::to_string(d.size), true));
    if (i % 3 == 0 && i / 3 < prints) {
      const std::size_t k = i / 3;
      const TradeUpdate t = trade_of(k);
      add(g.trade_print(trades_req, kFirstPrint + static_cast<std::int64_t>(k), t.price, std::to_string(t.size),
                        t.exchange));
    }
    if (i % 7 == 0 && i / 7 < ticks) {
      const std::size_t k = i / 7;
      const RtVolumeUpdate v = volume_of(k);
      if (k % 2 == 0)
        add(g.tick_size(volume_req, 8, num(v.total_volume)));
      else
        add(g.tick_string(volume_req, 48, "20.5;100;1705329000000;123456;" + num(v.vwap) + ";true"));
    }
  }
};

bool same(const DepthUpdate& a, const DepthUpdate& b) {
  return a.position == b.position && a.operation == b.operation && a.side == b.side && a.price == b.price &&
         a.size == b.size && a.exchange == b.exchange;
}
bool same(const TradeUpdate& a, const TradeUpdate& b) {
  return a.time == b.time && a.price == b.price && a.size == b.size && a.exchange == b.exchange;
}
bool same(const RtVolumeUpdate& a, const RtVolumeUpdate& b) {
  return a.total_volume == b.total_volume && a.vwap == b.vwap;
}

// The channels drained on the runtime, each value checked against the script as it comes (nothing
// is kept, so what the test holds never shows as heap growth). The depth drain can be held, to make
// the path back up behind it.
struct Drains {
  explicit Drains(Script s) : script(std::move(s)) {}
  const Script script;
  std::atomic<bool> hold_depth{false};
  std::atomic<std::size_t> depth{0}, trades{0}, volume{0}, company{0};
  std::mutex mu;
  std::vector<std::string> faults;  // the first few values that were not what the gateway sent

  void fault(std::string what) {
    std::lock_guard lock(mu);
    if (faults.size() < 5) faults.push_back(std::move(what));
  }

};

// The coroutines hold their Drains, so none of them outlives what it counts into.
template <class T, class Want>
rt::Task<void> drain(std::shared_ptr<Drains> d, rt::Receiver<T> rx, std::atomic<std::size_t>& count,
                     std::string kind, Want want, bool holdable) {
  for (;;) {
    while (holdable && d->hold_depth) co_await rt::sleep(std::chrono::milliseconds(5));
    std::optional<T> v = co_await rx.recv();
    if (!v) co_return;
    const std::size_t n = count;
    if (!same(*v, want(n))) d->fault(kind + " " + std::to_string(n) + " arrived damaged or out of order");
    ++count;
  }
}

rt::Task<void> drain_company(std::shared_ptr<Drains> d, rt::Receiver<CompanyInfo> rx) {
  for (;;) {
    std::optional<CompanyInfo> v = co_await rx.recv();
    if (!v) co_return;
    if (!*v || (*v)->long_name != "American Battery Technology Co" || (*v)->industry != "Industrial" ||
        (*v)->category != "Environmental Control")
      d->fault("the company value arrived damaged");
    ++d->company;
  }
}

TEST(TunnelBrokerFaults, ABrokerSessionThroughLossAndDelayArrivesWholeInOrderAndInBoundedMemory) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("fault seed " + std::to_string(seed));
  qlog::Capture capture;

  fake_tws::Options gw;
  gw.companies = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control"}};
  fake_tws::Gateway gateway(gw);
  quic_relay::QuicRelay relay(quic_relay::tunnel_options({{"ibkr", gateway.port()}}));
  fault_proxy::UdpProxyOptions path;
  path.server_port = relay.port();
  path.seed = seed;
  path.faults.loss = 0.02;
  path.faults.delay = std::chrono::milliseconds(30);
  fault_proxy::UdpFaultProxy proxy(path);

  TunnelHarness tunnel;
  auto local = tunnel.start("quic://" + proxy.address());
  ASSERT_TRUE(local) << local.error().message();
  Args args = Args::defaults();
  args.host = "127.0.0.1";
  args.port = local->port();
  rt::Executor ex = tunnel.runtime.executor();
  // A lost handshake packet costs a probe timeout or two; the connect bounds its own waits.
  Result<ibkr_client::BrokerFeeds> feeds =
      rt::block_on(ex, ibkr_client::subscribe(ex, args, "ABAT", *tunnel.shutdown_rx));
  if (!feeds)
    for (const qlog::Line& l : capture.lines()) std::printf("%s: %s\n", l.target.c_str(), l.message.c_str());
  ASSERT_TRUE(feeds) << feeds.error().message();

  const auto request_of = [&](std::string_view id, std::size_t at) -> std::int32_t {
    std::optional<fake_tws::Fields> f = gateway.wait_for(id, 0, std::chrono::seconds(60));
    if (!f) ADD_FAILURE() << "the gateway saw no request " << id;
    return f && f->size() > at ? std::stoi(f->at(at)) : -1;
  };
  constexpr std::size_t kRows = 15000;  // some 6.8 MB
  Script script{seed, kRows, kRows / 3, kRows / 7};
  script.depth_req = request_of("10", 2);
  script.trades_req = request_of("97", 1);
  script.volume_req = request_of("1", 2);
  ASSERT_FALSE(HasFailure());

  auto drains = std::make_shared<Drains>(script);
  const Script* sc = &drains->script;
  rt::spawn(ex, drain(drains, std::move(feeds->depth), drains->depth, "depth row",
                      [sc](std::size_t n) { return sc->depth_of(n); }, true));
  rt::spawn(ex, drain(drains, std::move(feeds->trades), drains->trades, "trade",
                      [](std::size_t n) { return Script::trade_of(n); }, false));
  rt::spawn(ex, drain(drains, std::move(feeds->volume), drains->volume, "volume tick",
                      [](std::size_t n) { return Script::volume_of(n); }, false));
  rt::spawn(ex, drain_company(drains, std::move(feeds->company)));

  // The gateway is topped up as its own queue drains, so what waits in the process is what the
  // path holds, not what the test has not handed over yet.
  constexpr std::uint64_t kGatewayQueue = 64 * 1024;
  std::size_t next = 0;
  std::uint64_t handed = 0;
  const auto top_up = [&] {
    while (next < kRows && gateway.queued_bytes() < kGatewayQueue) {
      std::vector<std::uint8_t> batch;
      for (const std::size_t end = std::min(kRows, next + 100); next < end; ++next) script.append(gateway, next, batch);
      handed += batch.size();
      gateway.send_raw(std::move(batch));
      // The hand-over is a post to the gateway's thread: let it land before looking at the queue again.
      eventually([&] { return gateway.written_bytes() + gateway.queued_bytes() >= handed; }, 10s);
    }
  };
  const auto all_in = [&] {
    return drains->depth >= script.rows && drains->trades >= script.prints && drains->volume >= script.ticks &&
           drains->company >= 1;
  };

  // The heap is watched from before the first row: the windows and buffers that the kRows fill are
  // part of what must stay bounded.
  const std::size_t baseline = heap_in_use();
  std::size_t peak = baseline;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(240);

  // Half way, the depth reader stops for three seconds while the gateway goes on: its channel
  // fills, and every hop behind it must push back rather than queue.
  bool held = false;
  // A plain time and a flag: the optimised build misreads an optional time here as uninitialised.
  bool holding = false;
  std::chrono::steady_clock::time_point hold_until{};
  while (!all_in() && std::chrono::steady_clock::now() < deadline) {
    top_up();
    peak = std::max(peak, heap_in_use());
    if (!held && drains->depth >= kRows / 2) {
      held = true;
      drains->hold_depth = true;
      holding = true;
      hold_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    }
    if (holding && std::chrono::steady_clock::now() >= hold_until) {
      drains->hold_depth = false;
      holding = false;
    }
    std::this_thread::sleep_for(2ms);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto down = proxy.counts(Direction::ToClient), up = proxy.counts(Direction::ToServer);
  std::printf("%llu bytes from the gateway in %.1f s (%.0f KB/s, a 3 s stall included); packets to the tunnel %llu "
              "(%llu lost), to the relay %llu (%llu lost); heap grew by at most %zu bytes\n",
              static_cast<unsigned long long>(handed), took, static_cast<double>(handed) / took / 1000,
              static_cast<unsigned long long>(down.received), static_cast<unsigned long long>(down.dropped()),
              static_cast<unsigned long long>(up.received), static_cast<unsigned long long>(up.dropped()),
              peak - baseline);

  // Everything, in the gateway's order, each value as it was sent.
  EXPECT_EQ(drains->depth.load(), script.rows);
  EXPECT_EQ(drains->trades.load(), script.prints);
  EXPECT_EQ(drains->volume.load(), script.ticks);
  EXPECT_EQ(drains->company.load(), 1u);
  {
    std::lock_guard lock(drains->mu);
    for (const std::string& f : drains->faults) ADD_FAILURE() << f;
  }
  // The stream was never damaged: no skipped frame, no error item, no lost connection; and the
  // path really was lossy both ways.
  for (const qlog::Line& l : capture.lines()) {
    EXPECT_LT(l.level, spdlog::level::warn) << l.target << ": " << l.message;
    EXPECT_FALSE(l.message.starts_with("Skipped a frame")) << l.message;
    EXPECT_FALSE(l.message.starts_with("TWS connection closed")) << l.message;
  }
  // The other way, the gateway got the start and the four requests, once each and nothing else.
  std::map<std::string, int> requests;
  for (const fake_tws::Received& r : gateway.received()) {
    EXPECT_EQ(r.connection, 1);
    ++requests[r.fields.empty() ? std::string() : r.fields[0]];
  }
  EXPECT_EQ(requests, (std::map<std::string, int>{{"71", 1}, {"10", 1}, {"97", 1}, {"1", 1}, {"9", 1}}));
  EXPECT_GT(down.dropped(), 0u);
  EXPECT_GT(up.dropped(), 0u);
  // One QUIC connection and one tunnelled TCP connection from start to end.
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_EQ(tunnel.accepted_sessions(), 1u);
  // Nothing piles up while the path is slow and the reader stalls: the gateway always had more
  // ready than the path could take, and the growth stays well under what passed through (a hop
  // that kept its backlog would hold most of it).
  EXPECT_GT(handed, kHeapBound + kHeapBound / 2);
  EXPECT_LT(peak - baseline, kHeapBound);
}

}  // namespace
}  // namespace quillon::testing
