#include "core.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

namespace quic::detail {
namespace {

// Flow-control windows: a relay record of up to a million bytes fits one one-way stream window,
// and the connection window bounds what unread streams can hold in memory.
constexpr std::uint64_t kStreamWindow = 1u << 20;
constexpr std::uint64_t kConnectionWindow = 8u << 20;
// One-way streams the peer may have open: a relay burst of a thousand one-record streams fits, so
// it does not stall on stream credit midway; the connection window still bounds their bytes.
constexpr std::uint64_t kPeerUniStreams = 1024;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr std::uint64_t kMaxDatagramFrame = 65535;
// Unread datagrams kept before the oldest are dropped.
constexpr std::size_t kDatagramBacklog = 1u << 20;
// Packets written per flush before the receive side gets a turn again.
constexpr int kMaxBurst = 64;
constexpr int kMaxReadBatch = 64;

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

Core* self(void* user) { return static_cast<Core*>(user); }

}  // namespace

ConfigImpl::~ConfigImpl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Handle::~Handle() {
  // The last handle may go on any thread; the connection is only touched on its strand.
  const Strand strand = core->strand_;
  asio::post(strand, [c = std::move(core)] {
    if (c->usable()) c->local_close(0, "");
  });
}

Core::Core(Strand strand, asio::ip::udp::socket socket, std::shared_ptr<const ConfigImpl> config, Address remote,
           std::string server_name)
    : strand_(std::move(strand)),
      remote_(std::move(remote)),
      socket_(std::move(socket)),
      timer_(strand_),
      wake_(strand_, std::chrono::steady_clock::time_point::max()),
      deadline_(strand_),
      config_(std::move(config)),
      server_name_(std::move(server_name)),
      remote_ep_(remote_.ip, remote_.port),
      rxbuf_(kRecvBuffer) {}

Core::~Core() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_conn* Core::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; }

Status Core::start() {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) return Error("could not read the local address: " + ec.message());
  local_addr_.set(local);
  remote_addr_.set(remote_ep_);

  auto tls_error = [](const char* what, int rv) { return Error(std::string(what) + ": " + gnutls_strerror(rv)); };
  if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
    return tls_error("TLS session", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kTlsPriority, nullptr); rv != 0) return tls_error("TLS priority", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return Error("TLS session: QUIC setup failed");
  conn_ref_ = {&Core::get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config_->cred); rv != 0)
    return tls_error("TLS credentials", rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(config_->alpn.data())),
                       static_cast<unsigned>(config_->alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
    return tls_error("TLS ALPN", rv);
  // An IP literal is no host name: SNI must not carry it, but the certificate is still checked
  // against it (as an IP address entry).
  asio::ip::make_address(server_name_, ec);
  if (ec) {
    if (int rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()); rv != 0)
      return tls_error("TLS server name", rv);
  }
  gnutls_session_set_verify_cert(tls_, server_name_.c_str(), 0);

  ngtcp2_callbacks cb{};
  install_crypto_callbacks(cb, /*client=*/true);
  cb.handshake_completed = &Core::on_handshake_completed;
  cb.recv_stream_data = &Core::on_recv_stream_data;
  cb.acked_stream_data_offset = &Core::on_acked_stream_data;
  cb.stream_open = &Core::on_stream_open;
  cb.stream_close = &Core::on_stream_close;
  cb.stream_reset = &Core::on_stream_reset;
  cb.extend_max_stream_data = &Core::on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &Core::on_extend_max_streams;
  cb.recv_datagram = &Core::on_recv_datagram;
  cb.recv_stateless_reset = &Core::on_stateless_reset;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = config_->handshake_timeout;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;  // nothing here accepts peer-opened two-way streams
  params.initial_max_streams_uni = kPeerUniStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_datagram_frame_size = kMaxDatagramFrame;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = 16;
  fill_random(scid.data, scid.datalen);
  ngtcp2_path path{local_addr_.addr(), remote_addr_.addr(), nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  state_ = State::Handshaking;
  start_receive();
  flush();
  return Done{};
}

// ---- waiting -------------------------------------------------------------------------------

Task<void> Core::wait_change() {
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer ends every wait with "aborted": ours when state changed, the caller's when its task
  // is being cancelled, which must end the operation.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- mailbox -------------------------------------------------------------------------------

std::optional<std::string> Core::close_error() const {
  std::lock_guard lock(mu_);
  return close_error_;
}

std::optional<std::vector<std::uint8_t>> Core::pop_datagram() {
  std::lock_guard lock(mu_);
  if (datagrams_.empty()) return std::nullopt;
  auto d = std::move(datagrams_.front());
  datagrams_.pop_front();
  datagram_bytes_ -= d.size();
  return d;
}

std::size_t Core::pop_datagrams(std::deque<std::vector<std::uint8_t>>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (; n < max && !datagrams_.empty(); ++n) {
    datagram_bytes_ -= datagrams_.front().size();
    out.push_back(std::move(datagrams_.front()));
    datagrams_.pop_front();
  }
  return n;
}

bool Core::uni_waiting() const {
  std::lock_guard lock(mu_);
  return !incoming_uni_.empty();
}

std::shared_ptr<StreamState> Core::peek_incoming_uni() const {
  std::lock_guard lock(mu_);
  return incoming_uni_.empty() ? nullptr : incoming_uni_.front();
}

bool Core::mailbox_has(Wanted wanted) const {
  if (close_error_) return true;
  switch (wanted) {
    case Wanted::datagram:
      return !datagrams_.empty();
    case Wanted::uni:
      return !incoming_uni_.empty();
    case Wanted::either:
      return !datagrams_.empty() || !incoming_uni_.empty();
  }
  return false;
}

Task<void> Core::mailbox_ready(Wanted wanted) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (mailbox_has(wanted)) co_return;
    }
    const auto how = co_await rt::detail::park(
        mu_, mailbox_waiters_, [&] { return !mailbox_has(wanted); }, nullptr, /*readiness=*/true);
    if (how == rt::detail::Woken::raced) co_return;
  }
}

void Core::wake_mailbox() {
  rt::detail::WaitList woken;
  {
    std::lock_guard lock(mu_);
    woken = mailbox_waiters_.take_all();
  }
  rt::detail::wake_all(std::move(woken), rt::detail::Woken::retry);
}

std::shared_ptr<StreamState> Core::pop_incoming_uni() {
  std::lock_guard lock(mu_);
  if (incoming_uni_.empty()) return nullptr;
  auto s = std::move(incoming_uni_.front());
  incoming_uni_.pop_front();
  return s;
}

void Core::set_close_error(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (close_error_) return;
    close_error_ = std::move(text);
  }
  wake_mailbox();
}

// ---- ngtcp2 callbacks (no reads or writes of packets from in here) -------------------------

int Core::on_handshake_completed(ngtcp2_conn*, void* user) {
  Core* c = self(user);
  gnutls_datum_t selected{};
  const bool agreed = gnutls_alpn_get_selected_protocol(c->tls_, &selected) == 0 &&
                      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == c->config_->alpn;
  if (!agreed) {
    // GnuTLS lets a server that picks no protocol through even when ours is mandatory.
    c->callback_failure_ =
        "the cryptographic handshake failed: the server did not accept application protocol " + c->config_->alpn;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->state_ = State::Open;
  // A hold taken during the handshake was given the local time-out alone; the peer's is known now.
  if (c->keep_alive_holds_ > 0) c->apply_keep_alive();
  return 0;
}

int Core::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end() || it->second->rx_released) {
    // Nobody will read these bytes: give their credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  StreamState& s = *it->second;
  s.rx.insert(s.rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  if (len > 0) {
    s.rx_last = c->packet_ts_;
    s.rx_total += len;
  }
  return 0;
}

int Core::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                               void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  StreamState& s = *it->second;
  const std::uint64_t acked = offset + len;
  while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= acked) {
    s.tx_base += s.tx.front().size();
    s.tx.pop_front();
  }
  return 0;
}

int Core::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  Core* c = self(user);
  if (ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_shutdown_stream(conn, 0, id, 0);
    return 0;
  }
  auto s = c->add_stream(id);
  s->remote_uni = true;
  s->fin_sent = true;  // a one-way stream from the peer has no sending side here
  s->rx_last = c->packet_ts_;
  {
    // A peer opens its streams in id order, but their first frames can arrive out of that order;
    // the queue keeps the order in which the peer opened them.
    std::lock_guard lock(c->mu_);
    // Nearly always the newest: look from the back.
    auto at = c->incoming_uni_.end();
    while (at != c->incoming_uni_.begin() && (*std::prev(at))->id > s->id) --at;
    c->incoming_uni_.insert(at, std::move(s));
    if (c->mailbox_waiters_.empty()) return 0;
  }
  c->wake_mailbox();
  return 0;
}

int Core::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                          void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = std::move(it->second);
  c->streams_.erase(it);
  c->senders_.erase(id);
  s->open = false;
  if (!s->rx_fin && !s->rx_reset && !s->rx_released)
    s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (!s->tx_error && (s->tx_sent < s->tx_end || (s->fin_wanted && !s->fin_sent)))
    s->tx_error = "stream stopped by peer";
  s->tx.clear();
  if (s->rx_released) c->return_uni_credit(*s);
  return 0;
}

int Core::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  if (!s->rx_fin) s->rx_reset = code;
  return 0;
}

int Core::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) it->second->blocked = false;
  return 0;
}

int Core::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void*) { return 0; }

int Core::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  Core* c = self(user);
  {
    std::lock_guard lock(c->mu_);
    c->datagrams_.emplace_back(data, data + len);
    c->datagram_bytes_ += len;
    while (c->datagram_bytes_ > kDatagramBacklog && c->datagrams_.size() > 1) {
      c->datagram_bytes_ -= c->datagrams_.front().size();
      c->datagrams_.pop_front();
    }
    if (c->mailbox_waiters_.empty()) return 0;
  }
  c->wake_mailbox();
  return 0;
}

int Core::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  self(user)->stateless_reset_ = true;
  return 0;
}

// ---- packets in ----------------------------------------------------------------------------

void Core::start_receive() {
  socket_.async_receive_from(
      asio::buffer(rxbuf_), sender_,
      asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        c->on_receive(ec, n);
      }));
}

void Core::on_receive(const boost::system::error_code& ec, std::size_t n) {
  if (state_ == State::Closed) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    close_silently("network error: " + ec.message());
    return;
  }
  handle_packet(n);
  // Take what else has queued up before answering, so acknowledgements and credit go out together.
  for (int i = 0; i < kMaxReadBatch && state_ != State::Closed; ++i) {
    boost::system::error_code rec;
    n = socket_.receive_from(asio::buffer(rxbuf_), sender_, 0, rec);
    if (rec) break;
    handle_packet(n);
  }
  if (usable()) flush();
  notify();
  if (state_ != State::Closed) start_receive();
}

void Core::handle_packet(std::size_t n) {
  if (state_ == State::Closing) {
    // Whatever the peer still sends gets our close again, in case the first was lost.
    if (!close_packet_.empty()) write_packet(close_packet_.data(), close_packet_.size());
    return;
  }
  if (!usable()) return;
  from_addr_.set(sender_);
  ngtcp2_path path{local_addr_.addr(), from_addr_.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  packet_ts_ = now_ts();
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rxbuf_.data(), n, packet_ts_); rv != 0) on_read_error(rv);
}

std::string Core::tls_failure_text() {
  const std::string prefix = "the cryptographic handshake failed: ";
  if (unsigned status = gnutls_session_get_verify_cert_status(tls_); status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      return prefix + text;
    }
  }
  if (int e = ngtcp2_conn_get_tls_error(conn_); e != 0) return prefix + gnutls_strerror(e);
  return transport_error_name(NGTCP2_CRYPTO_ERROR | ngtcp2_conn_get_tls_alert(conn_));
}

void Core::on_read_error(int rv) {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (callback_failure_) {
    // no_application_protocol
    ngtcp2_ccerr_set_tls_alert(&cc, 120, nullptr, 0);
    close_with(cc, *callback_failure_);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      close_silently(stateless_reset_ ? "reset by peer" : describe_peer_close(*ngtcp2_conn_get_ccerr(conn_)));
      return;
    }
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      close_silently("no QUIC version in common with the peer");
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      close_with(cc, tls_failure_text());
      return;
    default:
      ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
      close_with(cc, std::string("connection failed: ") + ngtcp2_strerror(rv));
      return;
  }
}

// ---- packets out ---------------------------------------------------------------------------

void Core::write_packet(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data, len), remote_ep_, 0, ec);
  // A full socket buffer loses the packet like the network would; QUIC recovers it.
  if (ec && ec != asio::error::would_block && ec != asio::error::no_buffer_space && !send_error_) send_error_ = ec;
}

StreamState* Core::pick_stream() {
  // Round-robin over the streams with something to send, so one busy stream cannot starve others.
  for (auto it = senders_.upper_bound(rr_last_); it != senders_.end(); ++it)
    if (it->second->wants_send()) return it->second.get();
  for (auto it = senders_.begin(); it != senders_.end() && it->first <= rr_last_; ++it)
    if (it->second->wants_send()) return it->second.get();
  return nullptr;
}

void Core::flush() {
  if (!usable()) return;
  for (auto& [id, s] : senders_) s->blocked = false;
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  int packets = 0;
  for (;;) {
    StreamState* s = pick_stream();
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->tx_base;
      std::uint64_t covered = s->tx_sent;
      for (auto& chunk : s->tx) {
        const std::uint64_t end = off + chunk.size();
        if (end > s->tx_sent && nvec < std::size(vecs)) {
          const std::size_t start = s->tx_sent > off ? static_cast<std::size_t>(s->tx_sent - off) : 0;
          vecs[nvec++] = ngtcp2_vec{chunk.data() + start, chunk.size() - start};
          covered = end;
        }
        off = end;
      }
      if (s->fin_wanted && covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, flags, sid, vecs, nvec, ts);
    if (s && accepted >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
      rr_last_ = s->id;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->tx_error = "stream stopped by peer";
        s->tx.clear();
        continue;
      }
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_set_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      close_with(cc, std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
      return;
    }
    if (nwrite == 0) break;
    write_packet(buf, static_cast<std::size_t>(nwrite));
    if (send_error_) {
      close_silently("network error: " + send_error_->message());
      return;
    }
    if (++packets >= kMaxBurst) break;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// ---- timers and closing --------------------------------------------------------------------

void Core::arm_timer() {
  // Every flush moves the deadline (acknowledgement delay, loss detection), nearly always later.
  // Re-arming each time costs a cancelled wait and a reprogrammed timer per batch of packets, so a
  // wait already armed for an earlier moment stays: when it fires early it only arms again.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  if (armed_ != 0 && armed_ <= expiry) return;
  armed_ = expiry;
  timer_.expires_at(to_time_point(expiry));  // also cancels the wait armed before
  timer_.async_wait(asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) c->on_timer();
  }));
}

void Core::on_timer() {
  armed_ = 0;
  if (state_ == State::Closing) {
    enter_closed();
    return;
  }
  if (!usable()) return;
  const ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    arm_timer();  // the deadline moved on since this wait was armed
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      close_silently("timed out");
    } else {
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
      close_with(cc, std::string("connection failed: ") + ngtcp2_strerror(rv));
    }
    return;
  }
  flush();
  notify();
}

void Core::local_close(std::uint64_t code, std::string_view reason) {
  if (!usable()) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(cc, "closed locally");
}

void Core::close_with(const ngtcp2_ccerr& ccerr, std::string text) {
  set_close_error(std::move(text));
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  if (n <= 0) {
    enter_closed();
    return;
  }
  close_packet_.assign(buf, buf + n);
  write_packet(close_packet_.data(), close_packet_.size());
  // Linger for the closing period (three probe timeouts) to repeat the close to a peer that missed it.
  state_ = State::Closing;
  for (auto& [id, s] : streams_) s->tx.clear();
  armed_ = 0;
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait(asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) c->on_timer();
  }));
  notify();
}

void Core::close_silently(std::string text) {
  set_close_error(std::move(text));
  enter_closed();
}

void Core::enter_closed() {
  state_ = State::Closed;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  deadline_.cancel();
  for (auto& [id, s] : streams_) s->tx.clear();
  streams_.clear();
  senders_.clear();
  notify();
}

// ---- stream bookkeeping --------------------------------------------------------------------

std::shared_ptr<StreamState> Core::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  if (ngtcp2_is_bidi_stream(id)) senders_[id] = s;
  return s;
}

void Core::consumed(StreamState& s, std::size_t n) {
  if (s.rx_pos == s.rx.size()) {
    s.rx.clear();
    s.rx_pos = 0;
  } else if (s.rx_pos > (64u << 10) && s.rx_pos * 2 > s.rx.size()) {
    s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_pos));
    s.rx_pos = 0;
  }
  if (!usable()) return;
  if (s.open) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void Core::release_recv(StreamState& s) {
  if (s.rx_released) return;
  let_go(s);
  flush();
}

void Core::let_go(StreamState& s) {
  if (s.rx_released) return;
  s.rx_released = true;
  const std::size_t unread = s.rx_avail();
  s.rx.clear();
  s.rx.shrink_to_fit();
  s.rx_pos = 0;
  if (!usable()) return;
  if (unread) ngtcp2_conn_extend_max_offset(conn_, unread);
  // ngtcp2 closes (and frees) a peer's one-way stream once all of it has arrived or it was reset;
  // its credit goes back once it is both closed there and let go here, whichever comes last.
  // STOP_SENDING brings the peer's reset for the unfinished ones.
  if (!s.open)
    return_uni_credit(s);
  else if (!s.rx_fin && !s.rx_reset)
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, 0);
}

namespace {
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
}  // namespace

bool Core::frame_settled(const StreamState& s, std::size_t limit, bool usable) noexcept {
  if (s.rx_reset || s.rx_fin || !usable) return true;
  if (s.rx_avail() < 4) return false;
  const std::uint32_t length = read_be32(s.rx.data() + s.rx_pos);
  return length > limit || s.rx_avail() - 4 >= length;
}

FramedRecord Core::take_frame(StreamState& s, std::size_t limit) {
  FramedRecord out;
  if (!s.rx_reset && s.rx_avail() >= 4) {
    const std::uint8_t* at = s.rx.data() + s.rx_pos;
    out.length = read_be32(at);
    if (out.length > limit) {
      out.kind = FramedRecord::Kind::too_large;
    } else if (s.rx_avail() - 4 >= out.length) {
      out.kind = FramedRecord::Kind::record;
      if (s.rx_pos == 0) {
        // The usual case, one record per stream: hand its buffer over rather than copy it.
        // Its bytes leave the connection's window here, not in let_go below, which sees none.
        const std::size_t held = s.rx.size();
        out.bytes = std::move(s.rx);
        out.bytes.erase(out.bytes.begin(), out.bytes.begin() + 4);
        out.bytes.resize(out.length);
        s.rx.clear();
        if (usable()) ngtcp2_conn_extend_max_offset(conn_, held);
      } else {
        out.bytes.assign(at + 4, at + 4 + out.length);
      }
    }
  }
  let_go(s);
  return out;
}

FramedRecord Core::give_up(StreamState& s) {
  FramedRecord out;
  out.kind = FramedRecord::Kind::stalled;
  out.received = s.rx_total;
  if (s.rx_avail() >= 4) out.length = read_be32(s.rx.data() + s.rx_pos);
  let_go(s);
  return out;
}

void Core::wake_at(ngtcp2_tstamp when) {
  // One deadline serves every waiter: one armed for an earlier moment stays, and whoever it wakes
  // too early arms again for its own.
  if (deadline_armed_ != 0 && deadline_armed_ <= when) return;
  deadline_armed_ = when;
  deadline_.expires_at(to_time_point(when));  // also cancels the wait armed before
  deadline_.async_wait(asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    c->deadline_armed_ = 0;
    c->notify();
  }));
}

void Core::return_uni_credit(StreamState& s) {
  if (!s.remote_uni || s.credit_returned || !usable()) return;
  s.credit_returned = true;
  // Half the limit at a time: one MAX_STREAMS per batch of streams rather than one per stream.
  // The peer can only run short once every stream it may open is here, and once those are done
  // with this owes it the whole limit, so it never waits on the remainder.
  if (++uni_credit_owed_ >= kPeerUniStreams / 2) {
    ngtcp2_conn_extend_max_streams_uni(conn_, uni_credit_owed_);
    uni_credit_owed_ = 0;
  }
}

void Core::hold_keep_alive() {
  if (++keep_alive_holds_ != 1 || !usable()) return;
  apply_keep_alive();
  arm_timer();
}

void Core::release_keep_alive() {
  if (keep_alive_holds_ == 0 || --keep_alive_holds_ != 0 || !usable()) return;
  apply_keep_alive();
}

void Core::apply_keep_alive() {
  if (keep_alive_holds_ == 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, UINT64_MAX);
    return;
  }
  // The time-out in force is the shorter of the two sides' (zero meaning none); the peer's is
  // known once its transport parameters have arrived, and this runs again at the handshake.
  ngtcp2_duration idle = kIdleTimeout;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout != 0)
    idle = std::min(idle, remote->max_idle_timeout);
  // A third leaves room for a lost keep-alive to be sent again before the time-out.
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::max<ngtcp2_duration>(idle / 3, NGTCP2_MILLISECONDS));
}

void Core::release_send(StreamState& s) {
  if (s.fin_wanted || s.tx_error || !s.open || !usable()) return;
  s.fin_wanted = true;
  flush();
}

}  // namespace quic::detail
