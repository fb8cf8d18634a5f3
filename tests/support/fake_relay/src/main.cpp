// fake-relay: a relay on 127.0.0.1 for the demo and for manual testing, over QUIC and, with
// --ws-port, over secure WebSocket too. With --simulate it plays a moving feed for --symbol to
// every client that subscribes to it, on either transport. With --tunnel-ibkr it also runs the
// relay's tunnel (ALPN "zenthra-tunnel") on a UDP port of its own, forwarding the service "ibkr" to
// a gateway on 127.0.0.1. It prints the ports it listens on as lines "quic-port <N>", "ws-port <N>"
// and "tunnel-port <N>" and runs until interrupted.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_relay/simulator.hpp"
#include "quic_relay/quic_relay.hpp"
#include "test_support/l2_records.hpp"
#include "ws_relay/fake_ws_relay.hpp"

namespace {

std::atomic<bool> stop_requested{false};
extern "C" void on_signal(int) { stop_requested = true; }

struct Subscriber {
  std::string symbol;
  bool luld = false;
  bool opened = false;
  bool luld_sent = false;
  std::uint64_t seq = 0;
};

// Both transports share the control messages: {"action":"subscribe"|"subscribe_luld",...}.
void apply_control(const std::string& text, Subscriber& sub) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("action") || !json["action"].is_string()) return;
  const auto action = json["action"].get<std::string>();
  const std::string sym =
      json.contains("symbol") && json["symbol"].is_string() ? json["symbol"].get<std::string>() : "";
  if (action == "subscribe") sub.symbol = sym;
  if (action == "subscribe_luld") sub.luld = true;
}

// What one subscriber gets on this tick, so that every transport plays the same feed.
std::vector<quillon::L2Message> feed_for(Subscriber& sub, fake_relay::Market& market,
                                         const std::map<std::string, std::vector<quillon::L2Message>>& ticks) {
  std::vector<quillon::L2Message> out;
  if (sub.symbol.empty()) return out;
  auto& sim = market.of(sub.symbol);
  if (!sub.opened) {
    out = sim.opening();
    sub.opened = true;
  } else if (auto tick = ticks.find(sub.symbol); tick != ticks.end()) {
    for (const auto& m : tick->second) {
      if (std::holds_alternative<quillon::L2Message::Luld>(m.kind) && !sub.luld) continue;
      out.push_back(m);
    }
  }
  if (sub.luld && !sub.luld_sent) {
    out.push_back(sim.luld_band());
    sub.luld_sent = true;
  }
  return out;
}

// Depth rows, trades and volume go out as datagrams, the rest (larger, and not to be lost) as
// one-way streams, so a client sees both carriers.
quic_relay::Record carry(std::uint64_t seq, const quillon::L2Message& m) {
  auto bytes = quillon::test_records::encode_envelope(seq, m);
  const auto kind = m.kind.index();
  const bool datagram = kind <= 2 && bytes.size() <= 1000;
  return datagram ? quic_relay::Record::datagram(std::move(bytes))
                  : quic_relay::Record::stream(quic_relay::framed(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"QUIC and WebSocket relay for the demo and manual testing"};
  bool simulate = false;
  int port = 0;
  int ws_port = 0;
  std::string symbol = "ABAT";
  std::string cert, key, ca_dir;
  int tunnel_port = 0;
  int tunnel_ibkr = 0;
  std::string tunnel_api_key;
  app.add_flag("--simulate", simulate, "Play a moving feed to subscribers");
  app.add_option("--quic-port", port, "UDP port on 127.0.0.1 (0: chosen by the system)")->check(CLI::Range(0, 65535));
  auto* ws_option = app.add_option("--ws-port", ws_port, "Also serve secure WebSocket on this TCP port on 127.0.0.1 "
                                                         "(0: chosen by the system)")
                        ->check(CLI::Range(0, 65535));
  app.add_option("--symbol", symbol, "Symbol the simulator plays from the start (any other is played once asked for)");
  app.add_option("--cert", cert, "Server certificate (PEM)");
  app.add_option("--key", key, "Server private key (PEM)");
  app.add_option("--ca-dir", ca_dir, "Folder holding server.pem and server-key.pem (as make_test_ca.sh writes it)");
  auto* tunnel_option =
      app.add_option("--tunnel-ibkr", tunnel_ibkr, "Run the tunnel too, forwarding the service \"ibkr\" to this TCP port "
                                                   "on 127.0.0.1")
          ->check(CLI::Range(1, 65535));
  app.add_option("--tunnel-port", tunnel_port, "UDP port of the tunnel on 127.0.0.1 (0: chosen by the system)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--tunnel-api-key", tunnel_api_key, "The one API key the tunnel accepts (default: any)");
  CLI11_PARSE(app, argc, argv);
  if (!ca_dir.empty()) {
    if (cert.empty()) cert = ca_dir + "/server.pem";
    if (key.empty()) key = ca_dir + "/server-key.pem";
  }

  // Guards both subscriber maps; the relays' threads fill them, the feed loop below reads them.
  std::mutex mu;
  std::map<quic_relay::ConnectionId, Subscriber> subscribers;
  std::map<std::size_t, Subscriber> ws_subscribers;
  quic_relay::Options options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(port);
  options.cert_file = cert;
  options.key_file = key;
  options.on_line = [&](quic_relay::ConnectionId id, const std::string& line) {
    std::lock_guard lock(mu);
    apply_control(line, subscribers[id]);
  };

  std::unique_ptr<quic_relay::QuicRelay> relay;
  std::unique_ptr<quic_relay::QuicRelay> tunnel;
  std::unique_ptr<quillon::testing::FakeWsRelay> ws_relay;
  try {
    relay = std::make_unique<quic_relay::QuicRelay>(options);
    if (tunnel_option->count() > 0) {
      auto tunnel_options = quic_relay::tunnel_options({{"ibkr", static_cast<std::uint16_t>(tunnel_ibkr)}});
      tunnel_options.host = "127.0.0.1";
      tunnel_options.port = static_cast<std::uint16_t>(tunnel_port);
      tunnel_options.cert_file = cert;
      tunnel_options.key_file = key;
      tunnel_options.accepted_api_key = tunnel_api_key;
      tunnel = std::make_unique<quic_relay::QuicRelay>(tunnel_options);
    }
    if (ws_option->count() > 0) {
      ws_relay = std::make_unique<quillon::testing::FakeWsRelay>(
          quillon::testing::FakeWsRelay::TlsSetup{cert, key, static_cast<std::uint16_t>(ws_port)});
      ws_relay->on_text([&](std::size_t connection, const std::string& text) {
        std::lock_guard lock(mu);
        apply_control(text, ws_subscribers[connection]);
      });
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-relay: " << e.what() << "\n";
    return 1;
  }
  std::cout << "quic-port " << relay->port() << std::endl;
  if (ws_relay) std::cout << "ws-port " << ws_relay->port() << std::endl;
  if (tunnel) std::cout << "tunnel-port " << tunnel->port() << std::endl;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  fake_relay::Market market;
  market.of(symbol);
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!simulate) continue;
    std::lock_guard lock(mu);
    // Every symbol that someone watches moves once per tick, however many watch it.
    std::set<std::string> watched{symbol};
    for (const auto& [id, sub] : subscribers) watched.insert(sub.symbol);
    for (const auto& [connection, sub] : ws_subscribers) watched.insert(sub.symbol);
    watched.erase("");
    const auto ticks = market.step(watched, true);
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      auto& [id, sub] = *it;
      if (!relay->is_open(id)) {
        it = subscribers.erase(it);
        continue;
      }
      std::vector<quic_relay::Record> out;
      for (const auto& m : feed_for(sub, market, ticks)) out.push_back(carry(++sub.seq, m));
      if (!out.empty()) relay->send_to(id, std::move(out));
      ++it;
    }
    for (auto it = ws_subscribers.begin(); it != ws_subscribers.end();) {
      auto& [connection, sub] = *it;
      if (!ws_relay->is_open(connection)) {
        it = ws_subscribers.erase(it);
        continue;
      }
      std::vector<std::vector<std::uint8_t>> out;
      for (const auto& m : feed_for(sub, market, ticks))
        out.push_back(quillon::test_records::encode_envelope(++sub.seq, m));
      if (!out.empty()) ws_relay->send_binaries_to(connection, std::move(out));
      ++it;
    }
  }
  // Say goodbye on every QUIC connection, so that a client notices a stopped (or restarted) relay
  // at once rather than after its 30-second idle time-out. The relay's thread sends the close
  // before it takes the stop that its destructor queues behind it.
  relay->close_connections(0, "relay stopped");
  if (tunnel) tunnel->close_connections(0, "relay stopped");
  return 0;
}
