// The connection's stream bookkeeping: flow-control credit, framed records, deadlines and keep-alives.
#include "core.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <cstring>

namespace quic::detail {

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
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::max(idle / 3, kMinKeepAliveInterval));
}

void Core::release_send(StreamState& s) {
  if (s.fin_wanted || s.tx_error || !s.open || !usable()) return;
  s.fin_wanted = true;
  flush();
}

}  // namespace quic::detail
