#pragma once
// A TCP service on 127.0.0.1 with a port chosen by the system, run on a thread of its own, that
// stands behind the fake tunnel relay. Every member function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tcp_backend {

enum class Behaviour {
  // Sends back what it gets; at the client's end of data writes "END:<bytes received>" and closes.
  Echo,
  // Writes `greeting` at once, then behaves as Echo.
  Greet,
  // Writes `greeting`, ends its sending side, then reads to the client's end of data.
  FinishFirst,
  // Reads without answering; at the client's end of data writes "END:<bytes received>" and closes.
  Sink,
  // Writes `source_bytes` bytes (a repeating pattern) and ends its sending side; reads and drops
  // what the client sends.
  Source,
};

struct Options {
  Behaviour behaviour = Behaviour::Echo;
  std::string greeting = "WELCOME\n";
  std::uint64_t source_bytes = 0;
};

// The pattern Source writes: byte i of a connection is pattern_byte(i).
inline std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>('a' + i % 26); }

class TcpBackend {
 public:
  explicit TcpBackend(Options options = {});
  ~TcpBackend();
  TcpBackend(const TcpBackend&) = delete;
  TcpBackend& operator=(const TcpBackend&) = delete;

  std::uint16_t port() const;

  // Connections accepted so far.
  std::size_t connection_count() const;
  // What each connection received up to the client's end of data, in order of acceptance; only
  // connections whose client has ended its sending side are listed (Sink keeps no bytes).
  std::vector<std::string> received() const;
  bool wait_for_ended(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tcp_backend
