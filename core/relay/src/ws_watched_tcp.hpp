#pragma once
// The TCP layer under a relay connection's WebSocket (and TLS) layers, with every write on the
// socket watched. All the client's writes pass through here, the WebSocket layer's own answers to
// the relay's Ping frames included, which run inside a read and which the client never sees as
// writes of its own: so this is the one place that knows a write is held up because the relay has
// stopped reading.
//
// A write that makes no progress for the write limit resets the connection: the write fails with
// beast::error::timeout and the read under way fails too, so the connection ends as after a read
// error. Once the task asks to stop, the connection has a short grace, judged by what the relay
// does over it, not by what is under way at one moment: when a write is still under way at its
// end, or the kernel still holds bytes the relay has not acknowledged (unsent, or sent into a
// buffer that has no room and dropped), and the relay has acknowledged nothing since the stop, it
// has stopped reading, and the connection is reset (the writes fail); from then on a write takes
// only what the socket takes without waiting. A relay that acknowledged something is taking what
// is on its way: it gets another grace, as long as it goes on taking, until the close limit has
// passed since the first grace ended; what it still has not acknowledged by then is reset. So a
// relay that reads, however slowly, gets the client's Close frame behind what was on its way, and
// one that stopped reading never keeps the connection in the kernel after the stop.
//
// Everything here runs on the connection's strand.
#include "quillon/detail/ws_client_timings.hpp"
#include "quillon/detail/ws_tcp_progress.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quillon::ws_client::detail {

// The socket and what is known of its writes; the limit's timer holds it weakly, so it may fire
// after the stream has gone.
class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  explicit WriteWatch(const boost::asio::any_io_executor& ex) : tcp(ex), timer_(ex), stop_timer_(ex) {}

  // Before the first write: the connection's own limit, from the client's timings.
  void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }
  std::chrono::milliseconds limit() const { return limit_; }
  // Before the stop: how long a stop lets what is on its way go out, and how much longer a relay
  // that is taking it may go on.
  void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }
  void set_close_limit(std::chrono::milliseconds limit) { close_limit_ = limit; }

  // The task is ending: no write may keep it longer than the grace, unless the relay is taking it.
  // Whichever layer closes the socket from here on (the closing handshake, the WebSocket layer's
  // own limit on it, a destructor), the connection ends with a reset; a relay that reads has had
  // the client's Close frame by then.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    reset_on_close();
    acknowledged_ = acknowledged();
    last_look_ = std::chrono::steady_clock::now() + stop_grace_ + close_limit_;
    look_after(stop_grace_);
  }
  bool stopped() const { return stopped_; }
  // The stop's grace is over: a write may no longer wait for room.
  bool hurried() const { return grace_over_; }
  // The socket was closed because a write made no progress within the limit.
  bool timed_out() const { return timed_out_; }

  void begin_write() {
    if (writing_++ > 0) return;
    const std::uint64_t armed = ++generation_;
    timer_.expires_after(limit_);
    timer_.async_wait([weak = weak_from_this(), armed](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || self->generation_ != armed || self->writing_ == 0) return;
      self->timed_out_ = true;
      self->close();
    });
  }
  void end_write() {
    if (--writing_ > 0) return;
    ++generation_;
    timer_.cancel();
  }

  boost::beast::tcp_stream tcp;

 private:
  // A reset, not an end of stream: the end of stream would queue behind the bytes the relay has not
  // taken, and a relay that has stopped reading never takes them, so both ends would keep the
  // connection for minutes. What is unsent is worth nothing by then.
  void reset_on_close() {
    boost::system::error_code ignored;
    tcp.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
  }
  void close() {
    reset_on_close();
    boost::system::error_code ignored;
    tcp.socket().close(ignored);
  }
  // The end of a grace: nothing held up, or a relay that has stopped taking what is.
  void look_after(std::chrono::steady_clock::duration wait) {
    stop_timer_.expires_after(wait);
    stop_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->look();
    });
  }
  void look() {
    if (!tcp.socket().is_open()) {
      grace_over_ = true;
      return;
    }
    const bool held = writing_ > 0 || unacknowledged() > 0;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<std::uint64_t> acknowledged_now = acknowledged();
    const bool taking = acknowledged_now && acknowledged_ && *acknowledged_now > *acknowledged_;
    if (held && taking && now < last_look_) {
      acknowledged_ = acknowledged_now;
      look_after(std::min<std::chrono::steady_clock::duration>(stop_grace_, last_look_ - now));
      return;
    }
    grace_over_ = true;
    if (held) close();
  }
  std::optional<std::uint64_t> acknowledged() {
    auto& socket = tcp.socket();
    return socket.is_open() ? bytes_acknowledged(socket.native_handle()) : std::nullopt;
  }
  std::size_t unacknowledged() {
    auto& socket = tcp.socket();
    return socket.is_open() ? bytes_unacknowledged(socket.native_handle()) : 0;
  }

  boost::asio::steady_timer timer_;
  boost::asio::steady_timer stop_timer_;
  std::chrono::milliseconds limit_ = WsClientTimings{}.write_limit;
  std::chrono::milliseconds stop_grace_ = WsClientTimings{}.stop_grace;
  std::chrono::milliseconds close_limit_ = WsClientTimings{}.close_limit;
  std::optional<std::uint64_t> acknowledged_;      // by the relay, at the last look
  std::chrono::steady_clock::time_point last_look_;  // a relay still taking gets no look past it
  std::size_t writing_ = 0;
  std::uint64_t generation_ = 0;  // which arming of the timer counts
  bool stopped_ = false;
  bool grace_over_ = false;
  bool timed_out_ = false;
};

class WatchedTcp {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit WatchedTcp(const boost::asio::any_io_executor& ex) : watch_(std::make_shared<WriteWatch>(ex)) {}

  executor_type get_executor() noexcept { return watch_->tcp.get_executor(); }
  next_layer_type& next_layer() noexcept { return watch_->tcp; }
  const next_layer_type& next_layer() const noexcept { return watch_->tcp; }
  const std::shared_ptr<WriteWatch>& watch() const noexcept { return watch_; }
  // For the TLS layer, which reaches the socket through these.
  using lowest_layer_type = boost::beast::tcp_stream::socket_type;
  lowest_layer_type& lowest_layer() noexcept { return watch_->tcp.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return watch_->tcp.socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return watch_->tcp.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{watch_, buffers}, token, watch_->tcp);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    enum class Step { start, watched, at_once };
    std::shared_ptr<WriteWatch> watch;
    Buffers buffers;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (watch->hurried()) {
            step = Step::at_once;
            n = write_at_once(ec);
            const auto ex = boost::asio::get_associated_executor(self, watch->tcp.get_executor());
            boost::asio::post(ex, [self = std::move(self), ec, n]() mutable { self(ec, n); });
            return;
          }
          step = Step::watched;
          watch->begin_write();
          watch->tcp.async_write_some(buffers, std::move(self));
          return;
        case Step::watched:
          watch->end_write();
          if (ec && watch->timed_out()) ec = boost::beast::error::timeout;
          self.complete(ec, n);
          return;
        case Step::at_once:
          self.complete(ec, n);
          return;
      }
    }

    // What the socket takes now, without waiting for room.
    std::size_t write_at_once(boost::system::error_code& ec) {
      auto& socket = watch->tcp.socket();
      if (!socket.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
      }
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        const ssize_t sent = ::send(socket.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        ec = errno == EAGAIN || errno == EWOULDBLOCK
                 ? boost::system::error_code(boost::asio::error::would_block)
                 : boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      return 0;
    }
  };

  std::shared_ptr<WriteWatch> watch_;
};

// The closing handshake's end of the connection, as on the TCP stream beneath.
inline void teardown(boost::beast::role_type role, WatchedTcp& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, WatchedTcp& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillon::ws_client::detail
