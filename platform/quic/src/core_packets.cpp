// The connection's packet loop: datagrams in, packets out, the ngtcp2 timer and closing.
#include "core.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <cstring>

namespace quic::detail {

// ---- packets in ----------------------------------------------------------------------------

void Core::start_receive() {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec) {
                       c->on_receive(ec);
                     }));
}

void Core::on_receive(const boost::system::error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    close_silently("network error: " + ec.message());
    return;
  }
  // Take what else has queued up before answering, so acknowledgements and credit go out together.
  for (int round = 0; round < kMaxReadRounds && state_ != State::Closed; ++round) {
    boost::system::error_code rec;
    const auto got = rx_.receive(rec);
    if (got == UdpReceiver::Outcome::failed) {
      if (round == 0) {
        close_silently("network error: " + rec.message());
        return;
      }
      break;
    }
    if (got == UdpReceiver::Outcome::empty) break;
    if (state_ == State::Closing) {
      // Whatever the peer still sends gets our close again, in case the first was lost: once per
      // read, however many packets it brought.
      send_close_packet();
      continue;
    }
    for (const UdpPacket& packet : rx_.packets()) {
      if (!usable()) break;
      handle_packet(packet);
    }
  }
  if (usable()) flush();
  notify();
  if (state_ != State::Closed) start_receive();
}

void Core::handle_packet(const UdpPacket& packet) {
  from_addr_.set(*packet.from);
  ngtcp2_path path{local_addr_.addr(), from_addr_.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  packet_ts_ = now_ts();
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data, packet.len, packet_ts_); rv != 0) on_read_error(rv);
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

void Core::send_close_packet() {
  if (close_packet_.empty()) return;
  boost::system::error_code ec;
  // A close lost to a full socket buffer is repeated when the peer sends again.
  socket_.send_to(asio::buffer(close_packet_), remote_ep_, 0, ec);
}

bool Core::send_queued() {
  boost::system::error_code ec;
  switch (tx_.send(ec)) {
    case UdpSender::Outcome::sent:
      return true;
    case UdpSender::Outcome::blocked:
      // ngtcp2 counts these packets as sent: they wait, in order, for room in the socket buffer
      // rather than being lost to it.
      wait_writable();
      return false;
    case UdpSender::Outcome::failed:
      close_silently("network error: " + ec.message());
      return false;
  }
  return false;
}

void Core::wait_writable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     asio::bind_executor(strand_, [c = shared_from_this()](const boost::system::error_code& ec) {
                       c->write_waiting_ = false;
                       if (ec || !c->usable()) return;
                       c->flush();
                       c->notify();
                     }));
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
  // Packets an earlier flush could not hand over go first; new ones wait behind them.
  if (tx_.pending() && !send_queued()) return;
  for (auto& [id, s] : senders_) s->blocked = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  int packets = 0;
  for (;;) {
    std::uint8_t* buf = tx_.buffer();
    if (!buf) break;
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
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, kMaxPacket, &accepted, flags, sid, vecs, nvec, ts);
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
    tx_.commit(static_cast<std::size_t>(nwrite), remote_ep_);
    if (++packets >= kMaxBurst) break;
  }
  // The whole burst in one send (runs of equal-sized packets segmented by the kernel).
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (tx_.pending() && !send_queued() && !usable()) return;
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
  tx_.clear();
  send_close_packet();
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
  tx_.clear();
  socket_.close(ignored);
  timer_.cancel();
  deadline_.cancel();
  for (auto& [id, s] : streams_) s->tx.clear();
  streams_.clear();
  senders_.clear();
  notify();
}

}  // namespace quic::detail
