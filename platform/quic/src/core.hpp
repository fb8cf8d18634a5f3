#pragma once
// The state behind one client connection. Everything here runs on the connection's strand, except
// the mailbox (datagrams, incoming one-way streams, close reason), which `mu_` guards because the
// try_* calls read it from whatever thread the caller is on.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/detail/udp.hpp"
#include "quic/detail/wire.hpp"
#include "quic/quic.hpp"
#include "rt/detail/wait.hpp"

namespace quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<Executor>;

// The connection's limits, shared by its setup, its packet loop and its stream bookkeeping.
// Flow-control windows: a relay record of up to a million bytes fits one one-way stream window,
// and the connection window bounds what unread streams can hold in memory.
inline constexpr std::uint64_t kStreamWindow = 1u << 20;
inline constexpr std::uint64_t kConnectionWindow = 8u << 20;
// One-way streams the peer may have open: a relay burst of a thousand one-record streams fits, so
// it does not stall on stream credit midway; the connection window still bounds their bytes.
inline constexpr std::uint64_t kPeerUniStreams = 1024;
inline constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
// The shortest wait between keep-alives: the peer chooses the idle time-out, and one of a few
// milliseconds would have a quiet connection send a packet every millisecond or two. A time-out
// shorter than this ends a quiet connection, as the peer asked.
inline constexpr ngtcp2_duration kMinKeepAliveInterval = 1 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;
// Unread datagrams kept before the oldest are dropped.
inline constexpr std::size_t kDatagramBacklog = 1u << 20;
// Packets written per flush before the receive side gets a turn again: one batch, one send.
inline constexpr int kMaxBurst = static_cast<int>(UdpSender::kCapacity);
// Batched reads taken before answering (each up to UdpReceiver::kBatch datagrams).
inline constexpr int kMaxReadRounds = 8;

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

struct ConfigImpl {
  gnutls_certificate_credentials_t cred = nullptr;
  std::string alpn;
  ngtcp2_duration handshake_timeout = 0;
  ConfigImpl() = default;
  ConfigImpl(const ConfigImpl&) = delete;
  ConfigImpl& operator=(const ConfigImpl&) = delete;
  ~ConfigImpl();
};

struct EndpointImpl {
  explicit EndpointImpl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::optional<asio::ip::udp::socket> socket;  // moves into the connection it carries
  Address local;
};

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;
  bool open = true;         // ngtcp2 still knows the stream
  bool remote_uni = false;  // opened by the peer; once done with, the peer may open one more
  bool credit_returned = false;

  // Receiving side: bytes arrive in order; rx_pos is how far the application has read.
  std::vector<std::uint8_t> rx;
  std::size_t rx_pos = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_released = false;
  // When its last bytes arrived (or it opened), and how many have arrived in all: what tells a
  // stalled stream from a slow one.
  ngtcp2_tstamp rx_last = 0;
  std::uint64_t rx_total = 0;
  std::size_t rx_avail() const noexcept { return rx.size() - rx_pos; }

  // Sending side: ngtcp2 keeps pointers into `tx` until the bytes are acknowledged.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_sent = 0;  // bytes handed to ngtcp2
  std::uint64_t tx_end = 0;   // bytes written by the application
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::string> tx_error;
  bool blocked = false;  // flow control stopped this stream for the current flush

  bool wants_send() const noexcept { return !tx_error && !blocked && (tx_sent < tx_end || (fin_wanted && !fin_sent)); }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Strand strand, asio::ip::udp::socket socket, std::shared_ptr<const ConfigImpl> config, Address remote,
       std::string server_name);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Strand only.
  Status start();
  bool usable() const noexcept { return state_ == State::Handshaking || state_ == State::Open; }
  bool handshake_done() const noexcept { return state_ == State::Open; }
  Task<void> wait_change();
  void flush();
  void local_close(std::uint64_t code, std::string_view reason);
  void consumed(StreamState& s, std::size_t n);
  void release_recv(StreamState& s);
  // As release_recv, leaving the flush to the caller (one per batch).
  void let_go(StreamState& s);
  void release_send(StreamState& s);
  void return_uni_credit(StreamState& s);
  // Counted holds on keep-alives: the first turns them on, the last one let go turns them off.
  void hold_keep_alive();
  void release_keep_alive();
  // Whether the oldest record of a framed one-way stream can be taken without waiting, and taking it.
  static bool frame_settled(const StreamState& s, std::size_t limit, bool usable) noexcept;
  FramedRecord take_frame(StreamState& s, std::size_t limit);
  // Lets go of a framed stream whose record is not whole and asks the peer to stop sending it.
  FramedRecord give_up(StreamState& s);
  // Wakes every waiter at `when` at the latest (a wait with a deadline of its own).
  void wake_at(ngtcp2_tstamp when);
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  ngtcp2_conn* conn() const noexcept { return conn_; }

  // Any thread.
  std::optional<std::string> close_error() const;
  std::optional<std::vector<std::uint8_t>> pop_datagram();
  // Moves up to `max` of the oldest datagrams to the end of `out`; how many it moved.
  std::size_t pop_datagrams(std::deque<std::vector<std::uint8_t>>& out, std::size_t max);
  bool uni_waiting() const;
  std::shared_ptr<StreamState> pop_incoming_uni();
  std::shared_ptr<StreamState> peek_incoming_uni() const;
  // Parks the caller (on its own executor, no hop to the strand) until `wanted` holds for the
  // mailbox, which is checked under its lock.
  enum class Wanted { datagram, uni, either };
  Task<void> mailbox_ready(Wanted wanted);

  const Strand strand_;
  const Address remote_;

 private:
  enum class State { Idle, Handshaking, Open, Closing, Closed };

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                  void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user, void* stream_user);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len, void* user);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);

  void start_receive();
  void on_receive(const boost::system::error_code& ec);
  void handle_packet(const UdpPacket& packet);
  void on_read_error(int rv);
  void arm_timer();
  void apply_keep_alive();
  void on_timer();
  StreamState* pick_stream();
  // Hands the queued packets to the kernel; false when some wait for the socket to drain (a wait
  // is armed) or the connection has failed.
  bool send_queued();
  void wait_writable();
  void send_close_packet();
  void close_with(const ngtcp2_ccerr& ccerr, std::string text);
  void close_silently(std::string text);
  void enter_closed();
  void set_close_error(std::string text);
  std::string tls_failure_text();
  void notify() { wake_.cancel(); }
  bool mailbox_has(Wanted wanted) const;  // under mu_
  void wake_mailbox();

  asio::ip::udp::socket socket_;
  UdpSender tx_;
  UdpReceiver rx_;
  bool write_waiting_ = false;
  asio::steady_timer timer_;
  asio::steady_timer wake_;  // never expires: cancelling it wakes every waiter
  asio::steady_timer deadline_;  // for wake_at
  ngtcp2_tstamp deadline_armed_ = 0;
  ngtcp2_tstamp packet_ts_ = 0;  // when the packet being read came in
  std::shared_ptr<const ConfigImpl> config_;
  std::string server_name_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  SockAddr local_addr_, remote_addr_, from_addr_;
  asio::ip::udp::endpoint remote_ep_;
  State state_ = State::Idle;
  std::optional<std::string> callback_failure_;
  bool stateless_reset_ = false;
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_tstamp armed_ = 0;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // The streams with a sending side (the two-way ones), so that each flush looks only at them and
  // not at every one-way stream the peer has open.
  std::map<std::int64_t, std::shared_ptr<StreamState>> senders_;
  std::int64_t rr_last_ = -1;
  std::size_t uni_credit_owed_ = 0;  // peer streams done with whose credit has not gone back yet
  std::size_t keep_alive_holds_ = 0;

  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  std::size_t datagram_bytes_ = 0;
  std::deque<std::shared_ptr<StreamState>> incoming_uni_;
  std::optional<std::string> close_error_;
  rt::detail::WaitList mailbox_waiters_;
};

// Owned by every user-facing handle; the last one to go closes the connection.
struct Handle {
  explicit Handle(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  std::shared_ptr<Core> core;
};

}  // namespace quic::detail
