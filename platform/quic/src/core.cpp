/*
 * Builds the client connection and keeps its bookkeeping. start() sets up a GnuTLS client session
 * and an ngtcp2 client connection on the strand, then starts receiving and sends the first flight.
 * While ngtcp2 processes packets, its callbacks only record into each StreamState, into streams_
 * and senders_, and into the mailbox. The mailbox holds datagrams, incoming one-way streams and
 * the close reason; it is read from any thread, so each access takes mu_. Waiters are woken after
 * mu_ is released. When the last Handle goes, a local close is posted to the strand.
 */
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

// Recovers the Core from the user_data pointer that start() hands to ngtcp2_conn_client_new as
// `this`.
Core* self(void* user) { return static_cast<Core*>(user); }

}  // namespace

ConfigImpl::~ConfigImpl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Handle::~Handle() {
  // The last handle may go on any thread; the connection is only touched on its strand.
  const Strand strand = core->strand_;
  // The strand is copied first because the capture moves `core` out. The moved pointer keeps the
  // Core alive until the posted close has run, and usable() skips a connection that is already
  // closing or closed.
  asio::post(strand, [c = std::move(core)] {
    if (c->usable()) c->local_close(0, "");
  });
}

Core::Core(Strand strand, asio::ip::udp::socket socket, std::shared_ptr<const ConfigImpl> config, Address remote,
           std::string server_name)
    : strand_(std::move(strand)),
      remote_(std::move(remote)),
      socket_(std::move(socket)),
      tx_(socket_.native_handle()),
      rx_(socket_.native_handle()),
      timer_(strand_),
      wake_(strand_, std::chrono::steady_clock::time_point::max()),
      deadline_(strand_),
      config_(std::move(config)),
      server_name_(std::move(server_name)),
      remote_ep_(remote_.ip, remote_.port) {}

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
  // The GnuTLS crypto helper finds the connection through the session pointer, then get_conn.
  // conn_ref_ points at this Core, so it must be set before the session is used.
  conn_ref_ = {&Core::get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config_->cred); rv != 0)
    return tls_error("TLS credentials", rv);
  // The datum points into config_->alpn, which config_ keeps alive as long as the Core. Even
  // though the protocol is mandatory, on_handshake_completed checks the selection again.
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
  // Verification runs for host names and IP literals alike, with the name the caller gave.
  gnutls_session_set_verify_cert(tls_, server_name_.c_str(), 0);

  // Callbacks that are not assigned below stay null from the value-initialization.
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
  // Peer-opened two-way streams are refused by granting no credit for them, and on_stream_open
  // shuts down any that appear anyway.
  params.initial_max_streams_bidi = 0;  // nothing here accepts peer-opened two-way streams
  params.initial_max_streams_uni = kPeerUniStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_datagram_frame_size = kMaxDatagramFrame;

  ngtcp2_cid dcid, scid;
  // Connection IDs are random: 18 bytes for the server's initial destination ID and 16 for our
  // own.
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = 16;
  fill_random(scid.data, scid.datalen);
  // ngtcp2_path keeps pointers into local_addr_ and remote_addr_. These are members, so they
  // outlive the connection.
  ngtcp2_path path{local_addr_.addr(), remote_addr_.addr(), nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    // The pointer is reset so that ~Core does not delete a connection that was never created.
    conn_ = nullptr;
    return Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  // The state is set before receiving starts, so usable() already holds for the first packets and
  // flush.
  state_ = State::Handshaking;
  start_receive();
  flush();
  return Done{};
}

// ---- waiting -------------------------------------------------------------------------------

Task<void> Core::wait_change() {
  // wake_ never expires, so this wait ends only when notify() cancels it or the caller's task is
  // cancelled.
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer ends every wait with "aborted": ours when state changed, the caller's when its task
  // is being cancelled, which must end the operation.
  auto cs = co_await asio::this_coro::cancellation_state;
  // A cancelled caller sees an exception. A notify() returns normally, and the caller re-checks
  // its own condition.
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
  // datagram_bytes_ must track the queue exactly, because on_recv_datagram trims the backlog by
  // it.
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
  // The caller holds mu_. A close satisfies every kind of wait, so waiters end and can read
  // close_error().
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
      // The condition is checked under the lock before parking. After a retry wake the loop checks
      // again, since wake_mailbox wakes every waiter whatever it wanted.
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
    // The list is taken under mu_, and the waiters are woken outside it, so a woken task can take
    // mu_ at once.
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
    // Only the first close reason is kept; later ones are ignored and wake nobody.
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
    // Returning this fails the connection. The text is kept so the close can report why.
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
  // If the stream is unknown or its reader has let go, nobody will read the bytes. Returning their
  // stream and connection credit at once keeps the peer from stalling on data that is thrown away.
  if (it == c->streams_.end() || it->second->rx_released) {
    // Nobody will read these bytes: give their credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  StreamState& s = *it->second;
  s.rx.insert(s.rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  // A frame that carries only FIN does not count as progress, so it does not push back the stall
  // clock used by take_framed.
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
  // Chunks that are acknowledged in full are dropped. For example, with tx_base 0 and chunks of
  // 100 and 50 bytes, an ack up to 120 drops the first chunk (0+100 <= 120) and sets tx_base to
  // 100. The second chunk stays, since 100+50 > 120.
  while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= acked) {
    s.tx_base += s.tx.front().size();
    s.tx.pop_front();
  }
  return 0;
}

int Core::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  Core* c = self(user);
  if (ngtcp2_is_bidi_stream(id)) {
    // A peer-opened two-way stream is shut down with application code 0, and no StreamState is
    // made for it.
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
    // When nobody waits, the wake is skipped while the lock is still held.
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
  // Moving the pointer out keeps the state alive for any handle that still holds it, while the
  // maps forget the stream.
  auto s = std::move(it->second);
  c->streams_.erase(it);
  c->senders_.erase(id);
  s->open = false;
  if (!s->rx_fin && !s->rx_reset && !s->rx_released)
    s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  // If bytes or a FIN were still to go, the writer's next wait reports an error.
  if (!s->tx_error && (s->tx_sent < s->tx_end || (s->fin_wanted && !s->fin_sent)))
    s->tx_error = "stream stopped by peer";
  // ngtcp2 no longer points into these chunks once the stream is closed.
  s->tx.clear();
  // If the reader let go before the close, the peer's stream credit goes back only now that ngtcp2
  // has forgotten the stream.
  if (s->rx_released) c->return_uni_credit(*s);
  return 0;
}

int Core::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  // A reset after FIN is ignored, because every byte has arrived.
  if (!s->rx_fin) s->rx_reset = code;
  return 0;
}

int Core::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Core* c = self(user);
  auto it = c->streams_.find(id);
  // Clearing the flag lets wants_send() offer the stream to the next flush.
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
    // The oldest datagrams are dropped while the queue is over the backlog, but the newest one is
    // always kept.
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
  // The reset is only recorded here, since callbacks read and write no packets. Code outside the
  // callbacks acts on the flag.
  self(user)->stateless_reset_ = true;
  return 0;
}

}  // namespace quic::detail
