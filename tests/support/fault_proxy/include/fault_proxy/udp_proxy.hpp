#pragma once
// A UDP proxy on loopback that carries datagrams both ways between clients and one server through
// a seeded UdpFaultSchedule. Each client address gets a socket of its own towards the server (as a
// NAT would), so a client that reconnects from a new port is a new flow. It runs on a thread of its
// own; every member function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_proxy/udp_faults.hpp"

namespace fault_proxy {

struct UdpProxyOptions {
  std::string listen_host = "127.0.0.1";  // or "::1"; the port is chosen by the system
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 0;
  std::uint64_t seed = 1;
  UdpFaults faults;
  // Datagrams held for later delivery, each way; more are dropped (counted as overflow), as a
  // router's queue would.
  std::size_t queue_limit = 20000;
};

class UdpFaultProxy {
 public:
  explicit UdpFaultProxy(UdpProxyOptions options);
  ~UdpFaultProxy();
  UdpFaultProxy(const UdpFaultProxy&) = delete;
  UdpFaultProxy& operator=(const UdpFaultProxy&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", or the IPv6 address in brackets.
  std::string address() const;

  void set_faults(const UdpFaults& faults);
  // Drops everything from now on (in flight included), for `length` when given; returns the
  // moment the path died.
  TimePoint kill_path(std::optional<Duration> length = std::nullopt);
  void revive_path();

  Counts counts(Direction direction) const;
  // When a datagram was last handed on that way, if ever.
  std::optional<TimePoint> last_delivered(Direction direction) const;
  // When each client address was first seen, in order.
  std::vector<TimePoint> flow_starts() const;
  // Most datagrams held at once, either way.
  std::size_t peak_queued() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fault_proxy
