#pragma once
// QUIC client with TLS 1.3, driven by Asio coroutines.
//
// A connection lives on a strand of its own: every operation below may be called from any task on
// any thread, and every awaiting operation is cancellable (an aborted task ends at its next await).
// Handles are cheap to copy; the connection closes (application code 0) once the last handle to it
// or to one of its streams is gone, then lingers in the closing period on its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "err/error.hpp"

namespace quic {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// A readable description of what went wrong, in the transport's own words.
using Error = err::Error;
template <class T>
using Result = err::Result<T>;

struct Done {};
using Status = Result<Done>;

// An IP address and a UDP port; printed as "127.0.0.1:4433" or "[::1]:4433".
struct Address {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  std::string to_string() const;
};

namespace detail {
class Core;
struct Handle;
struct StreamState;
struct ConfigImpl;
struct EndpointImpl;
}  // namespace detail

// TLS settings of a client: no client certificate, exactly one ALPN id, and the server's
// certificate checked against the PEM file named by SSL_CERT_FILE when that is set, else against
// the system's trusted roots. Reusable for any number of connections.
class ClientConfig {
 public:
  // ngtcp2 waits for a handshake forever unless told otherwise; an unreachable relay must fail the
  // attempt (with "timed out") after `handshake_timeout`, so the client can pause and try again.
  static constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
  static Result<ClientConfig> create(std::string alpn, std::chrono::milliseconds handshake_timeout = kHandshakeTimeout);

 private:
  friend class Endpoint;
  std::shared_ptr<const detail::ConfigImpl> impl_;
};

// The sending half of a stream. Dropping it without finish() finishes the stream.
class SendStream {
 public:
  // Completes once every byte has been handed to the transport (flow control permitting).
  Task<Status> write_all(std::span<const std::uint8_t> bytes);
  Task<Status> write_all(std::string_view bytes);
  // Ends the sending side once the bytes written before have gone out.
  Task<Status> finish();

  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<detail::StreamState> state);
  void release() noexcept;
  std::shared_ptr<detail::Handle> handle_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream. Dropping it stops the peer from sending more; flow-control
// credit goes back to the peer as bytes are read.
class RecvStream {
 public:
  // Fills `out` completely; the stream ending first is an error.
  Task<Status> read_exact(std::span<std::uint8_t> out);
  // Reads what is there (waiting for at least one byte); 0 means the peer finished the stream.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out);

  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<detail::StreamState> state);
  void release() noexcept;
  std::shared_ptr<detail::Handle> handle_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// The record at the start of a one-way stream that carries a 4-byte big-endian length and then
// that many bytes; whatever follows them is not read.
struct FramedRecord {
  enum class Kind {
    record,     // `bytes` holds exactly `length` bytes
    too_large,  // `length` is above the limit: nothing was kept
    failed,     // the stream ended, was reset or the connection went before the record was whole
    stalled,    // no new byte came for the stall limit: the stream was stopped, `received` tells how far it got
  };
  Kind kind = Kind::failed;
  std::uint32_t length = 0;  // as announced; 0 when the prefix itself did not arrive
  std::vector<std::uint8_t> bytes;
  std::uint64_t received = 0;  // stalled only: bytes of the stream that had arrived, prefix included
};

// While one lives, its connection does not go quiet long enough to reach the idle time-out: once
// nothing has been sent or received for a third of the time-out agreed with the peer, but never
// less than a second, a keep-alive goes out (a time-out under a second ends a quiet connection all
// the same). Any number may be held at once; after the last one has gone the connection may reach
// its idle time-out again. Holding one keeps neither the connection nor its streams open.
class KeepAlive {
 public:
  KeepAlive(KeepAlive&& other) noexcept : core_(std::move(other.core_)) {}
  KeepAlive& operator=(KeepAlive&& other) noexcept;
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive();

 private:
  friend class Connection;
  explicit KeepAlive(std::shared_ptr<detail::Core> core);
  void release() noexcept;
  std::shared_ptr<detail::Core> core_;
};

class Connection {
 public:
  Address remote_address() const;

  KeepAlive keep_alive() const;

  // Opens a bidirectional stream, waiting for the peer's stream credit when there is none.
  Task<Result<BiStream>> open_bi();

  // One-way streams opened by the peer, in the order they opened. Readiness waits complete when
  // something can be taken or the connection has closed (then close_reason() tells why).
  std::optional<RecvStream> try_accept_uni();
  Task<void> uni_ready();

  // Takes the framed records of the oldest peer-opened one-way streams, oldest first, and lets
  // each stream go once its record is out: the oldest is waited for until its record is whole (or
  // the stream fails), the ones after it join only when theirs are whole already, up to
  // `max_batch`. Empty when no stream is waiting. Lengths above `limit` are refused before anything
  // is kept for them.
  //
  // A stream that brings no new byte for `stall_limit` while it is waited for is given up: the
  // peer is asked to stop sending it (so its stream credit comes back once the peer has reset it)
  // and it comes out as `stalled`. Silence is counted from the later of its last byte and the
  // start of this call, since while nobody took records the peer may have been held back by flow
  // control. Streams behind it that have been as silent for as long are given up with it, without
  // counting against `max_batch`.
  Task<std::vector<FramedRecord>> take_framed(std::size_t limit, std::size_t max_batch,
                                              std::chrono::nanoseconds stall_limit = std::chrono::nanoseconds::max());

  // Unreliable datagrams received, oldest first. Unread datagrams beyond a bounded backlog are
  // dropped, oldest first, as the datagram extension allows.
  std::optional<std::vector<std::uint8_t>> try_datagram();
  // As try_datagram for up to `max` of them at once, appended to `out` oldest first; how many.
  std::size_t try_datagrams(std::deque<std::vector<std::uint8_t>>& out, std::size_t max);
  Task<void> datagram_ready();
  // A one-way stream from the peer is waiting to be accepted or taken.
  bool uni_waiting() const;

  // A datagram or a one-way stream is waiting, or the connection has closed.
  Task<void> ready();

  // Closes with an application error code and reason; streams and waits end with an error.
  void close(std::uint64_t code, std::string_view reason);
  // Empty while the connection is open.
  std::optional<Error> close_reason() const;

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::Handle> handle);
  std::shared_ptr<detail::Handle> handle_;
};

// A UDP socket bound to a local address, carrying one client connection.
class Endpoint {
 public:
  // Port 0 lets the system choose.
  static Result<Endpoint> bind(Executor executor, const Address& local);
  Address local_address() const;

  // Connects to `remote`, verifying the certificate against `server_name` (a host name or an IP
  // literal; SNI is sent for host names only). Completes with the handshake. An endpoint serves
  // one connection; a second call fails.
  Task<Result<Connection>> connect(const ClientConfig& config, const Address& remote, std::string server_name);

 private:
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace quic
