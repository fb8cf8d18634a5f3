#pragma once
// A WebSocket relay for tests and the demo, on 127.0.0.1 with a port the system chooses: TLS with
// the throw-away test CA's server certificate, or plain ws. It records everything a client sends
// (messages and control frames) and sends whatever a test scripts, in order, to the newest
// connection. It runs on its own thread, so tests drive it from plain code; Beast stays out of
// this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::testing {

class FakeWsRelay {
 public:
  enum class Transport { Tls, Plain };

  // What the relay does with the next opening handshakes.
  enum class Handshake {
    Accept,
    Refuse,           // answers the upgrade request with 403 Forbidden and closes
    Hang,             // reads the upgrade request and never answers
    // Plain ws only: answers the upgrade and closes the socket without a pause, so the client's
    // handshake succeeds on a connection that is already gone.
    AcceptThenClose,
    // Completes the handshake, reads one message, then closes the socket (no Close frame).
    CloseAfterFirstMessage,
    // Completes the handshake, then reads no frame and never ends the connection, not even once
    // the client has ended its side: output scripted with send_bulk still goes out, but a closing
    // handshake is never finished.
    NeverClose,
    // Completes the handshake, then never reads the connection again and floods it with the
    // keep-alives that set_flood chose, as fast as the socket takes them, until the connection
    // fails. A client that answers them fills both sockets' buffers with its answers and then finds
    // its writes held up. Scripted output is not for such a connection.
    FloodWithoutReading,
  };
  // What a FloodWithoutReading relay sends: Ping frames (125-byte payloads, answered with Pong
  // frames), text messages {"type":"Ping"} (answered with pong messages), the two in turn, or
  // nothing at all (it only waits for the connection to fail; its flood counts as stalled at once).
  enum class Flood { PingFrames, TextPings, Both, Nothing };

  struct Frame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;  // message or control-frame payload; for Close the reason text
    // Close only: the status code, absent when the frame carried none.
    std::optional<std::uint16_t> close_code;
    std::size_t connection = 0;  // 1-based, in order of completed handshakes
  };

  using Clock = std::chrono::steady_clock;

  // cert_dir holds server.pem and server-key.pem; empty means the build tree's test CA.
  explicit FakeWsRelay(Transport transport = Transport::Tls, std::string cert_dir = {});
  // TLS with a certificate chain and key of the caller's (an empty name means the test CA's file),
  // on a port of the caller's (0: chosen by the system).
  struct TlsSetup {
    std::string cert_file;
    std::string key_file;
    std::uint16_t port = 0;
  };
  explicit FakeWsRelay(TlsSetup setup);
  ~FakeWsRelay();
  FakeWsRelay(const FakeWsRelay&) = delete;
  FakeWsRelay& operator=(const FakeWsRelay&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:<port><target>" (or "ws://..." for a plain relay).
  std::string url(std::string_view target = "/") const;

  void set_handshake(Handshake mode);
  void set_flood(Flood kind);

  // TCP connections accepted, and their accept times.
  std::size_t tcp_accepts() const;
  std::vector<Clock::time_point> accept_times() const;
  // Connections whose opening handshake completed.
  std::size_t connections() const;
  // Connections that have ended (either side closed, or the socket failed).
  std::size_t ended_connections() const;

  std::vector<Frame> received() const;
  // Text messages received, in arrival order, over all connections.
  std::vector<std::string> texts() const;

  // Waits (up to `limit`) until the recorded state satisfies the condition.
  bool wait_for_tcp_accepts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_frames(const std::function<bool(const std::vector<Frame>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until at least n text messages have arrived.
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until a flood write on the newest connection has stood unfinished for half a second: the
  // client has stopped reading, which a client that answers the flood does once its own writes are
  // held up.
  bool wait_for_flood_stalled(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Scripted output to the newest open connection, carried out in call order. Without an open
  // connection they are dropped. A connection counts as open from the moment its upgrade answer
  // leaves, so output scripted as soon as the client has connected reaches it.
  void send_binary(std::vector<std::uint8_t> record);
  void send_binaries(std::vector<std::vector<std::uint8_t>> records);
  // The same binary messages as send_binaries, framed ahead (in_bulk) and written in large writes,
  // many frames to a TLS record, as a busy relay fills its socket; send_binaries costs the relay a
  // write per message. Nothing else may go to that connection while they are written (the client
  // must not send a Close or a Ping meanwhile), since these writes pass under the WebSocket layer.
  struct Bulk {
    std::vector<std::string> writes;
  };
  static Bulk in_bulk(const std::vector<std::vector<std::uint8_t>>& records);
  // One server frame, unmasked, first byte as given (FIN, opcode), the length in whichever form it
  // needs: for writes under the WebSocket layer (send_bulk), fragments and control frames included.
  static std::string frame(std::uint8_t first_byte, std::string_view payload);
  void send_bulk(Bulk bulk);
  void send_text(std::string text);
  void send_ping(std::string payload);
  // Starts the closing handshake; no code means a Close frame without a status code.
  void send_close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {});
  // Ends the connection without a Close frame: after a TLS close_notify when on TLS, then TCP FIN.
  void drop();
  // Ends the connection with a TCP reset.
  void reset();
  // Waits until every scripted output queued so far has been written to its socket.
  bool wait_until_sent(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // For a relay that serves several clients at once (the demo feed).
  // Called on the relay's thread for every text message, after it has been recorded; set it
  // before clients connect.
  void on_text(std::function<void(std::size_t connection, const std::string& text)> callback);
  // Whether that connection (numbered as in Frame::connection) is still open.
  bool is_open(std::size_t connection) const;
  // Queued like send_binary, but to that connection; dropped when it has gone.
  void send_binaries_to(std::size_t connection, std::vector<std::vector<std::uint8_t>> records);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::testing
