#pragma once
// A TCP proxy on loopback between clients and one server, with an added delay, a throttled rate
// and a reset on command. Each direction holds at most `buffer_limit` bytes: beyond that it stops
// reading, so a slow link pushes back on the sender instead of growing a queue. (A proxy in user
// space cannot fake a half-open path: its own sockets keep answering the kernel's probes.) It runs
// on a thread of its own; every member function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fault_proxy {

struct TcpFaults {
  std::chrono::steady_clock::duration delay{};  // every byte is held this long, each way
  std::uint64_t bytes_per_second = 0;           // each way; 0: as fast as the sockets go
};

struct TcpProxyOptions {
  std::string listen_host = "127.0.0.1";
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 0;
  TcpFaults faults;
  std::size_t buffer_limit = 256 * 1024;
};

class TcpFaultProxy {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Direction { ToServer = 0, ToClient = 1 };

  explicit TcpFaultProxy(TcpProxyOptions options);
  ~TcpFaultProxy();
  TcpFaultProxy(const TcpFaultProxy&) = delete;
  TcpFaultProxy& operator=(const TcpFaultProxy&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", or the IPv6 address in brackets.
  std::string address() const;

  // For what is read from now on.
  void set_faults(const TcpFaults& faults);
  // Ends every open connection with a TCP reset on both sides; returns the moment it did.
  Clock::time_point reset_all();

  std::size_t accepted() const;
  std::vector<Clock::time_point> accept_times() const;
  bool wait_for_accepts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t open_connections() const;
  std::uint64_t bytes_forwarded(Direction direction) const;
  // Most bytes held at once by one direction of one connection.
  std::size_t peak_buffered() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fault_proxy
