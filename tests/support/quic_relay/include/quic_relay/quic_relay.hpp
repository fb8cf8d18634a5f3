#pragma once
// A relay that speaks the real QUIC wire, for tests, benchmarks and the demo simulator.
//
// It listens on a loopback UDP port with the test CA's server certificate, reads newline-ended
// control lines on each client's first bidirectional stream, answers an authentication line with
// a configurable reply, records every line, and sends records as datagrams and as one-way streams.
// In tunnel mode every later bidirectional stream asks for a service and is then forwarded to a
// TCP backend.
// It runs on a thread of its own; every member function may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quic_relay {

// One thing the relay sends: a datagram payload, or the whole content of one one-way stream
// (length prefix included: build it with `framed`, or leave it out on purpose).
struct Record {
  enum class Kind { Datagram, Stream };
  Kind kind = Kind::Datagram;
  std::vector<std::uint8_t> bytes;
  // False: the stream is never finished, so a reader waiting for more of it stalls.
  bool finish = true;

  static Record datagram(std::vector<std::uint8_t> payload) { return {Kind::Datagram, std::move(payload)}; }
  static Record stream(std::vector<std::uint8_t> content) { return {Kind::Stream, std::move(content)}; }
  static Record open_stream(std::vector<std::uint8_t> content) { return {Kind::Stream, std::move(content), false}; }
  // `count` streams that each carry `content` and are never finished: more than the client's
  // stream allowance wait for it to let some go, as a relay's streams would.
  static std::vector<Record> open_streams(std::size_t count, const std::vector<std::uint8_t>& content) {
    return std::vector<Record>(count, open_stream(content));
  }
};

// A 4-byte big-endian length, then the payload: one record as the one-way streams carry it.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> payload);
// A 4-byte big-endian length alone (which may announce more than follows).
std::vector<std::uint8_t> length_prefix(std::uint32_t length);

// How a client ended its connection, as its CONNECTION_CLOSE said.
struct ClientClose {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;

  bool operator==(const ClientClose&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ClientClose& c) {
  return out << (c.application ? "application" : "transport") << " close " << c.code << " \"" << c.reason << "\"";
}

using ConnectionId = std::uint64_t;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system
  std::string alpn = "zenthra-l2";
  std::string cert_file;  // empty: the test CA's server certificate
  std::string key_file;
  // Written back on the control stream for every line whose "action" is "auth"; include the
  // line feed (or leave it out on purpose).
  std::string auth_reply = "{\"status\":\"ok\"}\n";
  // When not empty, only an auth line carrying exactly this "api_key" gets `auth_reply`; any other
  // gets `refused_auth_reply`.
  std::string accepted_api_key;
  std::string refused_auth_reply = "{\"status\":\"error\",\"reason\":\"invalid api key\"}\n";
  // End the control stream right after the reply.
  bool finish_after_auth_reply = false;
  // Sent to a connection when its subscribe line arrives.
  std::vector<Record> after_subscribe;
  // The idle time-out the relay offers; the shorter of the two sides' is the one in force.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Called on the relay's thread for every control line, after it has been recorded.
  std::function<void(ConnectionId, const std::string&)> on_line;

  // ---- tunnel mode (ALPN "zenthra-tunnel"; start from tunnel_options) ----
  // The first bidirectional stream of a connection is its authentication stream, answered as
  // above. Every later one starts with a service request line ({"service":"<name>"}), which is
  // recorded with the other lines and answered with `service_reply`; when that reply holds
  // "connected" and a backend is known by that name, the stream is then forwarded to it, end of
  // data mapped both ways. Otherwise the stream is finished after the reply.
  bool tunnel = false;
  // False: authentication lines are recorded but never answered.
  bool answer_auth = true;
  std::string service_reply = "{\"status\":\"connected\"}\n";
  // False: service request lines are recorded but never answered.
  bool answer_service = true;
  // Service name -> TCP port on 127.0.0.1.
  std::map<std::string, std::uint16_t> backends;
  // Hold the service reply until the backend's first bytes and send both in one write, so that
  // they can arrive in one packet (for a backend that speaks first).
  bool reply_with_first_bytes = false;
};

// Tunnel mode with ALPN "zenthra-tunnel", forwarding to these backends.
Options tunnel_options(std::map<std::string, std::uint16_t> backends);

class QuicRelay {
 public:
  explicit QuicRelay(Options options = {});
  ~QuicRelay();
  QuicRelay(const QuicRelay&) = delete;
  QuicRelay& operator=(const QuicRelay&) = delete;

  std::uint16_t port() const;
  // "quic://127.0.0.1:<port>", or with the IPv6 address in brackets.
  std::string url() const;

  // Every control line received, from every connection, in arrival order.
  std::vector<std::string> lines() const;
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Handshakes completed so far.
  std::size_t connection_count() const;
  // Connections open now (handshake done, not closed by either side).
  std::size_t open_connection_count() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<ClientClose> client_closes() const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // To every open connection. A datagram larger than one packet can carry is refused (false).
  bool send_datagram(std::vector<std::uint8_t> payload);
  void send_stream(std::vector<std::uint8_t> content);
  void send(std::vector<Record> records);
  // Until every send so far has been given to the connections: a sender in a loop calls it so as
  // not to outrun the relay's one thread (whose backlog would delay handshakes without bound).
  bool wait_for_sends(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // More bytes on every one-way stream left unfinished so far, on every open connection, then
  // finishing them when `finish` is set: a stream whose bytes trickle in.
  void continue_streams(std::vector<std::uint8_t> bytes, bool finish);
  // One-way streams that the client stopped (STOP_SENDING, answered with a reset) before the relay
  // had finished them.
  std::size_t streams_stopped() const;
  bool wait_for_streams_stopped(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // To one connection; nothing happens when it has gone.
  void send_to(ConnectionId id, std::vector<Record> records);
  bool is_open(ConnectionId id) const;
  // Records sent to connections that subscribe from now on.
  void set_after_subscribe(std::vector<Record> records);
  // Closes every open connection with an application error code and reason.
  void close_connections(std::uint64_t code, std::string reason);

  // Datagrams given to the transport so far (for loss figures).
  std::uint64_t datagrams_sent() const;
  // CPU time the relay's thread has used so far, so a benchmark can tell the relay's own cost
  // from the client's.
  double thread_cpu_seconds() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quic_relay
