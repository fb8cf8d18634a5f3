// "quic-tunnel" sessions with the real parts on loopback: our tunnel, the fake tunnel relay over
// real QUIC and TLS (test CA), and the fake TWS gateway behind it as the relay's "ibkr" service.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../core/scoped_timings.hpp"
#include "app_fixture.hpp"
#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "quic_relay/quic_relay.hpp"
#include "quillon/detail/tunnel_timings.hpp"
#include "tunnel_support.hpp"

namespace quillon_gui {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::connect_args;
using testing::Event;
using testing::eventually;
using testing::StartValues;

constexpr const char* kBrokerHost = "gw.example.net:4002";
constexpr const char* kTunnelTarget = quillon::testing::kTarget;

fake_tws::Options with_company() {
  fake_tws::Options o;
  o.companies = {{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control"}};
  return o;
}

quic_relay::Options tunnel_relay() { return quic_relay::tunnel_options({}); }

// What the page would have after the sequence: everything the real window would get.
struct TunnelBed {
  qlog::Capture capture;  // outlives the application: its tasks log while they wind down
  fake_tws::Gateway gateway;
  quic_relay::QuicRelay relay;
  std::optional<AppFixture> fx;

  explicit TunnelBed(fake_tws::Options gateway_options = with_company(), quic_relay::Options relay_options = tunnel_relay(),
                     std::optional<std::string> relay_url = std::nullopt)
      : gateway(std::move(gateway_options)), relay(with_backend(std::move(relay_options), gateway.port())) {
    StartValues start;
    start.settings = testing::test_settings("quic-tunnel");
    start.settings.api_key = "K3y-tunnel";
    start.settings.tunnel_quic_url = relay_url ? *relay_url : relay.url();
    start.settings.tunnel_ibkr_host = kBrokerHost;
    // What a command line may say; the broker session through the tunnel keeps its own defaults.
    start.ibkr_rows = 25;
    fx.emplace(std::move(start));
  }

  ~TunnelBed() {
    // Tunnel sessions are let finish, so their relay and gateway see an orderly end before they go:
    // each session ends with a line of its own.
    fx->await(disconnect_inner(fx->state));
    eventually([&] { return ended_sessions() >= accepted_sessions(); });
    fx.reset();
    if (!gateway.received().empty()) {
      gateway.drop();
      gateway.wait_closed(5s);
    }
  }

  static quic_relay::Options with_backend(quic_relay::Options o, std::uint16_t port) {
    o.backends["ibkr"] = port;
    return o;
  }

  std::size_t accepted_sessions() const { return quillon::testing::accepted_sessions(capture); }
  std::size_t ended_sessions() const { return quillon::testing::ended_sessions(capture); }

  // The tunnels' listeners, from their lines, in the order they were bound.
  std::vector<std::uint16_t> listener_ports() const {
    constexpr std::string_view kPrefix = "Tunnel listener bound on 127.0.0.1:";
    std::vector<std::uint16_t> out;
    for (const auto& line : capture.lines())
      if (line.target == kTunnelTarget && line.message.starts_with(kPrefix))
        out.push_back(static_cast<std::uint16_t>(std::stoi(line.message.substr(kPrefix.size()))));
    return out;
  }
  std::optional<std::uint16_t> listener_port() const {
    const std::vector<std::uint16_t> ports = listener_ports();
    if (ports.empty()) return std::nullopt;
    return ports.front();
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(line.message);
    return out;
  }

  std::size_t handshakes_begun() const {
    std::size_t n = 0;
    for (const auto& m : messages())
      if (m.starts_with("Tunnel connecting to ")) ++n;
    return n;
  }

  std::size_t attempts() const {
    std::size_t n = 0;
    for (const auto& m : messages())
      if (m.starts_with("Connecting to IBKR at ")) ++n;
    return n;
  }

  std::vector<fake_tws::Fields> frames(std::string_view id) const {
    std::vector<fake_tws::Fields> out;
    for (const fake_tws::Received& r : gateway.received())
      if (!r.fields.empty() && r.fields[0] == id) out.push_back(r.fields);
    return out;
  }

  std::int32_t request_id(std::string_view id, std::size_t index) {
    std::optional<fake_tws::Fields> f = gateway.wait_for(id, 0, 30s);
    if (!f) throw std::runtime_error("no request " + std::string(id));
    return std::stoi(f->at(index));
  }
};

bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

using TunnelTimingsFor = quillon::testing::ScopedTimings<quillon::tunnel_client::detail::TunnelTimings,
                                                          &quillon::tunnel_client::detail::replace_timings>;

// A handshake with nothing at the other end fails after this instead of the real wait; one
// nothing could complete, so it need not leave room for a busy machine.
quillon::tunnel_client::detail::TunnelTimings short_handshake() {
  quillon::tunnel_client::detail::TunnelTimings t;
  t.handshake_timeout = 250ms;
  return t;
}

bool accepts(std::uint16_t port) {
  return quillon::testing::connects(quillon::tunnel_client::Tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

TEST(TunnelSession, FromConnectToDisconnect) {
  TunnelBed bed;
  AppFixture& fx = *bed.fx;
  ASSERT_TRUE(fx.run("connect", connect_args("abat")));
  EXPECT_TRUE(fx.read(fx.state->connected));

  // Request ids as the gateway got them: depth, trades, volume, contract details.
  const std::int32_t depth_req = bed.request_id("10", 2);
  const std::int32_t trades_req = bed.request_id("97", 1);
  const std::int32_t volume_req = bed.request_id("1", 2);
  ASSERT_TRUE(fx.app->wait_for_count("company-info", 1));

  bed.gateway.send(bed.gateway.tick_size(volume_req, 8, "5000"));
  bed.gateway.send(bed.gateway.tick_string(volume_req, 48, "10.02;100;1704965400000;5000;10.02;true"));
  ASSERT_TRUE(eventually([&] { return fx.read(fx.state->vwap) == 10.02 && fx.read(fx.state->total_volume) == 5000.0; }));
  bed.gateway.send(bed.gateway.trade_print(trades_req, 1'704'965'400, 10.0, "5", "NYSE"));
  bed.gateway.send(bed.gateway.depth_row_mm(depth_req, 0, "ARCA", 0, 1, 10.0, "100", true));
  bed.gateway.send(bed.gateway.depth_row_mm(depth_req, 0, "NSDQ", 0, 0, 10.05, "300", true));
  ASSERT_TRUE(fx.app->wait_for_count("trade-update", 1));
  ASSERT_TRUE(fx.app->wait_until([](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.name == "depth-update" && Json::parse(e.payload)["update_count"] == 2) return true;
    return false;
  }));

  const std::vector<Event> events = fx.app->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0],
            (Event{"connection-status", R"({"connected":true,"symbol":"ABAT","ibkr_rows":25,"protocol":"quic-tunnel"})"}));
  EXPECT_EQ(fx.app->payloads("company-info"),
            std::vector<std::string>{
                R"({"long_name":"American Battery Technology Co","industry":"Industrial","category":"Environmental Control"})"});
  EXPECT_EQ(fx.app->payloads("trade-update"),
            std::vector<std::string>{R"({"time":"09:30:00","price":10.0,"size":5,"exchange":"NYSE"})"});
  const std::string last = fx.app->payloads("depth-update").back();
  EXPECT_TRUE(last.starts_with(R"({"bids":[{"price":10.0,"total_size":100,"exchanges":[["ARCA",100]]}],)"
                               R"("asks":[{"price":10.05,"total_size":300,"exchanges":[["NSDQ",300]]}],)"
                               R"("spread":0.05)"))
      << last;
  EXPECT_TRUE(last.ends_with(R"(,"total_volume":5000.0,"vwap":10.02})")) << last;
  // Nothing carries a depth status or a band in this mode: both pumps found their channels closed.
  EXPECT_EQ(fx.app->count("depth-status"), 0u);
  EXPECT_EQ(fx.app->count("luld-update"), 0u);
  EXPECT_EQ(fx.app->payloads("luld-connection-status"), std::vector<std::string>{R"({"connected":false})"});
  for (auto* slot : {&fx.state->status_task, &fx.state->luld_task}) {
    auto g = slot->try_lock();
    ASSERT_TRUE(g && (*g)->has_value());
    EXPECT_TRUE((**g)->is_finished());
  }

  // The tunnel's and the broker's lines, in their order; the broker host is only shown.
  const std::optional<std::uint16_t> port = bed.listener_port();
  ASSERT_TRUE(port);
  const std::string local = "127.0.0.1:" + std::to_string(*port);
  EXPECT_TRUE(in_order(bed.messages(), {"Tunnel listener bound on " + local,
                                        "L2 GUI: tunnel started on " + local + " -> " + bed.relay.url() + " -> " +
                                            kBrokerHost,
                                        "Connecting to IBKR at " + local + " (client_id=1100)",
                                        "Connected to IBKR at " + local,
                                        "Subscribing to market depth for ABAT (10 rows, smart_depth=true)",
                                        "Subscribing to tick-by-tick trades for ABAT",
                                        "Subscribing to RT Volume for ABAT"}))
      << ::testing::PrintToString(bed.messages());
  EXPECT_TRUE(bed.capture.contains(spdlog::level::info, "quillon_gui",
                                   "L2 GUI: tunnel started on " + local + " -> " + bed.relay.url() + " -> " +
                                       kBrokerHost));
  // One connection with its authentication, and one stream asking for "ibkr"; client id 1100 and
  // ten rows whatever the command line said.
  const std::vector<std::string> relay_lines = bed.relay.lines();
  ASSERT_EQ(relay_lines.size(), 2u);
  EXPECT_EQ(relay_lines[1], R"({"service":"ibkr"})");
  EXPECT_EQ(bed.frames("71"), (std::vector<fake_tws::Fields>{{"71", "2", "1100", ""}}));
  const fake_tws::Fields depth_request = bed.frames("10").at(0);
  ASSERT_GE(depth_request.size(), 4u);
  EXPECT_EQ(depth_request.at(depth_request.size() - 3), "10");  // rows, then smart depth and the options
  for (const std::string& line : relay_lines) EXPECT_EQ(line.find("gw.example"), std::string::npos) << line;
  for (const fake_tws::Received& r : bed.gateway.received())
    for (const std::string& f : r.fields) EXPECT_EQ(f.find("gw.example"), std::string::npos) << f;

  // Disconnect: the tunnel closes its connection to the relay, which ends the broker's TCP stream.
  fx.app->clear();
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_EQ(fx.app->payloads("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":25,"protocol":null})"});
  ASSERT_TRUE(eventually([&] {
    return bed.capture.contains(spdlog::level::info, "quillon::ibkr_client", "IBKR direct connection released for ABAT");
  }));
  ASSERT_TRUE(bed.relay.wait_for_client_closes(1));
  EXPECT_EQ(bed.relay.client_closes().front(), (quic_relay::ClientClose{true, 0, "shutdown"}));
  ASSERT_TRUE(bed.gateway.wait_closed(30s));
  // Cancels need not get through before the tunnel closes; any that do name the right request.
  for (const auto& f : bed.frames("11")) EXPECT_EQ(f.at(2), std::to_string(depth_req));
  for (const auto& f : bed.frames("98")) EXPECT_EQ(f.at(1), std::to_string(trades_req));
  for (const auto& f : bed.frames("2")) EXPECT_EQ(f.at(2), std::to_string(volume_req));

  // Nothing is left: no connection, no tunnel session, no listener, no pump.
  EXPECT_TRUE(eventually([&] { return bed.relay.open_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return bed.ended_sessions() >= bed.accepted_sessions(); }));
  EXPECT_TRUE(eventually([&] { return bed.capture.count("Tunnel accept loop shutting down") == 1; }));
  EXPECT_TRUE(eventually([&] { return !accepts(*port); }));
  for (auto* slot : {&fx.state->depth_task, &fx.state->trades_task, &fx.state->rtvolume_task, &fx.state->info_task,
                     &fx.state->status_task, &fx.state->luld_task}) {
    auto g = slot->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->has_value());
  }
}

TEST(TunnelSession, FailuresLeaveTheNewSymbolNotConnected) {
  struct Case {
    const char* name;
    std::optional<std::string> auth_reply;  // set: the relay answers the key with this
    bool unreachable_relay;
    bool silent_gateway;
    const char* error;
    std::size_t attempts;
  };
  // Every attempt's tunnel session ends before the broker's handshake, which counts as a client id
  // to try again with; the error then names what the tunnel ran into on the last attempt, never
  // the gateway (which was not reached) and never the key.
  const Case cases[] = {
      {"refused key", std::string(R"({"status":"error","message":"invalid api key"})") + "\n", false, false,
       R"(IBKR connect via tunnel failed: tunnel: Tunnel auth failed: {"status":"error","message":"invalid api key"})",
       10},
      {"refused key quoted back", std::string(R"({"status":"error","message":"invalid api key K3y-tunnel"})") + "\n",
       false, false,
       R"(IBKR connect via tunnel failed: tunnel: Tunnel auth failed: {"status":"error","message":"invalid api key ***"})",
       10},
      {"unreachable relay", std::nullopt, true, false, "IBKR connect via tunnel failed: tunnel: timed out", 10},
      // A gateway that never answers is given one bounded attempt, not ten, and the error is its own.
      {"silent gateway", std::nullopt, false, true,
       "IBKR connect via tunnel failed: the gateway did not complete the handshake within 15 s", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quic_relay::Options relay_options = tunnel_relay();
    if (c.auth_reply) relay_options.auth_reply = *c.auth_reply;
    std::optional<std::string> url;
    std::optional<TunnelTimingsFor> waits;
    if (c.unreachable_relay) {
      url = "quic://127.0.0.1:9";  // discard: nothing answers there
      // Ten handshakes waited out in full would say nothing more than ten short ones.
      waits.emplace(short_handshake());
    }
    fake_tws::Options gateway_options = with_company();
    gateway_options.silent = c.silent_gateway;
    TunnelBed bed(gateway_options, relay_options, url);
    AppFixture& fx = *bed.fx;

    CommandResult r = fx.run("connect", connect_args("abat"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(bed.attempts(), c.attempts);
    // The retry and its lines stay as they were.
    const std::vector<std::string> lines = bed.messages();
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                     [](const std::string& m) { return m.starts_with("Client ID "); })),
              c.attempts - 1);
    EXPECT_FALSE(bed.capture.any_contains("K3y-tunnel"));
    EXPECT_FALSE(fx.read(fx.state->connected));
    EXPECT_EQ(fx.read(fx.state->symbol), "ABAT");
    // Nothing ran before, so there is nothing to report.
    EXPECT_TRUE(fx.app->events().empty());

    // The tunnel stays until the next disconnect says stop.
    const std::optional<std::uint16_t> port = bed.listener_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(accepts(*port));
    ASSERT_TRUE(fx.run("disconnect"));
    EXPECT_TRUE(eventually([&] { return !accepts(*port); }));
  }
}

// A disconnect pressed while the broker is being reached through the tunnel ends that connect at
// once, in the attempt in flight, and never in a connected session.
TEST(TunnelSession, DisconnectDuringTheBrokerConnectEndsItInTheAttemptInFlight) {
  // Each attempt waits for a QUIC handshake that never completes, for the real time.
  ASSERT_EQ(quillon::tunnel_client::detail::timings().handshake_timeout, 10s);
  TunnelBed bed(with_company(), tunnel_relay(), "quic://127.0.0.1:9");
  AppFixture& fx = *bed.fx;

  auto connecting = std::async(std::launch::async, [&] { return fx.run("connect", connect_args("abat")); });
  ASSERT_TRUE(eventually([&] { return bed.attempts() >= 1; }));
  const std::size_t before_stop = bed.attempts();
  // The stop finds the attempt's handshake under way, with all of its wait still ahead.
  ASSERT_TRUE(eventually([&] { return bed.handshakes_begun() >= before_stop; }));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(fx.run("disconnect"));
  // Neither the attempt in flight nor a later one was waited out.
  EXPECT_LE(std::chrono::steady_clock::now() - pressed, 2s);
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(bed.capture.any_contains("ended: timed out"));
  // The stop was asked for: the attempt it cut short is no failure to show, and the connect ends
  // as quietly as when the broker had been reached.
  const CommandResult stopped = connecting.get();
  EXPECT_TRUE(stopped) << stopped.error().message();
  // The stop ends the tunnel's session under the attempt, and the broker's client takes that end
  // of stream for a client id in use: one more attempt may begin before the abort reaches it, and
  // the closed listener refuses it at once.
  EXPECT_LE(bed.attempts(), before_stop + 1);

  EXPECT_FALSE(fx.read(fx.state->connected));
  for (const std::string& p : fx.app->payloads("connection-status"))
    EXPECT_EQ(Json::parse(p)["connected"], false) << p;
  ASSERT_FALSE(fx.app->payloads("connection-status").empty());
  EXPECT_EQ(fx.app->payloads("connection-status").back(),
            R"({"connected":false,"symbol":"ABAT","ibkr_rows":25,"protocol":null})");
  for (auto* slot : {&fx.state->depth_task, &fx.state->status_task, &fx.state->luld_task}) {
    auto g = slot->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->has_value());
  }
  // The tunnel went with the stop.
  const std::optional<std::uint16_t> port = bed.listener_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(eventually([&] { return !accepts(*port); }));
}

// Connects pressed one after another while the broker is being reached through the tunnel: the
// newest one does not wait behind the attempts of the older, and a disconnect stops the connect
// under way and the one queued behind it, neither of which then tells of a failure.
TEST(TunnelSession, TheLastConnectWinsAndADisconnectStopsEveryConnectBeforeIt) {
  ASSERT_EQ(quillon::tunnel_client::detail::timings().handshake_timeout, 10s);
  TunnelBed bed(with_company(), tunnel_relay(), "quic://127.0.0.1:9");
  AppFixture& fx = *bed.fx;
  const auto run_async = [&](const char* command, Json args) {
    return std::async(std::launch::async, [&fx, command, args] { return fx.run(command, args); });
  };
  const auto attempt_through = [&](std::uint16_t port) {
    return bed.capture.count("Connecting to IBKR at 127.0.0.1:" + std::to_string(port) + " (client_id=1100)") > 0;
  };

  auto first = run_async("connect", connect_args("abat"));
  ASSERT_TRUE(eventually([&] { return bed.attempts() >= 1 && bed.handshakes_begun() >= 1; }));

  // The second connect gets its own tunnel and its own attempt at once; the first gives way.
  const auto second_sent = std::chrono::steady_clock::now();
  auto second = run_async("connect", connect_args("msft"));
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::uint16_t> ports = bed.listener_ports();
    return ports.size() == 2 && attempt_through(ports[1]);
  }));
  EXPECT_LE(std::chrono::steady_clock::now() - second_sent, 2s);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  const CommandResult overtaken = first.get();
  EXPECT_TRUE(overtaken) << overtaken.error().message();

  // A third connect queued behind the second, then a disconnect: both connects end, quietly.
  ASSERT_TRUE(eventually([&] { return bed.handshakes_begun() >= 2; }));
  auto third = run_async("connect", connect_args("nvda"));
  // The third has told the second to stop, as the second did the first.
  ASSERT_TRUE(eventually([&] { return bed.capture.count("Tunnel accept loop shutting down") >= 2; }));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(fx.run("disconnect"));
  EXPECT_LE(std::chrono::steady_clock::now() - pressed, 2s);
  for (auto* connect : {&second, &third}) {
    ASSERT_EQ(connect->wait_for(30s), std::future_status::ready);
    const CommandResult stopped = connect->get();
    EXPECT_TRUE(stopped) << stopped.error().message();
  }
  // One attempt for each of the first two, and at most one for the third if it was under way
  // before the disconnect, each perhaps followed by the one a stopped tunnel's end of stream starts
  // and its closed listener refuses; nothing was waited out.
  EXPECT_LE(bed.attempts(), 6u);
  EXPECT_LE(bed.listener_ports().size(), 3u);

  EXPECT_FALSE(fx.read(fx.state->connected));
  for (const std::string& p : fx.app->payloads("connection-status"))
    EXPECT_EQ(Json::parse(p)["connected"], false) << p;
  ASSERT_EQ(fx.app->count("connection-status"), 1u);
  EXPECT_EQ(Json::parse(fx.app->payloads("connection-status").back())["protocol"], nullptr);
  for (std::uint16_t port : bed.listener_ports()) EXPECT_TRUE(eventually([&] { return !accepts(port); }));
}

}  // namespace
}  // namespace quillon_gui
