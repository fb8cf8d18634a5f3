#pragma once
// A tunnel in front of the fake tunnel relay, which forwards the service "ibkr" to a TCP backend.
#include <stdexcept>

#include "quic_relay/quic_relay.hpp"
#include "tcp_backend/tcp_backend.hpp"
#include "tunnel_support.hpp"

namespace quillon::testing {

struct Bed {
  tcp_backend::TcpBackend backend;
  quic_relay::QuicRelay relay;
  TunnelHarness tunnel;
  tunnel_client::Tcp::endpoint address;

  explicit Bed(quic_relay::Options options = quic_relay::tunnel_options({}), tcp_backend::Options backend_options = {})
      : backend(std::move(backend_options)), relay(with_backend(std::move(options), backend.port())) {
    auto started = tunnel.start(relay.url());
    if (!started) throw std::runtime_error(started.error().message());
    address = *started;
  }

  static quic_relay::Options with_backend(quic_relay::Options o, std::uint16_t port) {
    o.backends["ibkr"] = port;
    return o;
  }

  std::optional<TcpClient> client() { return TcpClient::connect(address); }
};

inline quic_relay::Options tunnel_relay() { return quic_relay::tunnel_options({}); }

}  // namespace quillon::testing
