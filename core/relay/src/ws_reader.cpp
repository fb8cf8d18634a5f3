#include "ws_reader.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quillon::ws_client::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// The executor of the reader's completions: the gate, as Asio's executor model wants it. It shares
// the gate: Beast hands the read's executor on to work that can outlive the reader (the stream's
// timeout timer, whose completion runs through it after the read has ended and the reader has gone).
class GateExecutor {
 public:
  explicit GateExecutor(std::shared_ptr<Gate> gate, bool never = false) : gate_(std::move(gate)), never_(never) {}

  net::execution_context& query(net::execution::context_t) const noexcept {
    return net::query(gate_->strand, net::execution::context);
  }
  net::execution::blocking_t query(net::execution::blocking_t) const noexcept {
    return never_ ? net::execution::blocking_t(net::execution::blocking.never)
                  : net::execution::blocking_t(net::execution::blocking.possibly);
  }
  GateExecutor require(net::execution::blocking_t::never_t) const { return GateExecutor(gate_, true); }
  GateExecutor require(net::execution::blocking_t::possibly_t) const { return GateExecutor(gate_, false); }

  template <class F>
  void execute(F&& f) const {
    gate_->execute(std::forward<F>(f), never_);
  }

  friend bool operator==(const GateExecutor& a, const GateExecutor& b) noexcept {
    return a.gate_ == b.gate_ && a.never_ == b.never_;
  }
  friend bool operator!=(const GateExecutor& a, const GateExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<Gate> gate_;
  bool never_;
};

}  // namespace

template <class Ws>
struct Reader<Ws>::Done {
  std::shared_ptr<Reader> self;
  void operator()(boost::system::error_code ec, std::size_t) const { self->done(ec); }
};

template <class Ws>
Reader<Ws>::Reader(std::shared_ptr<Ws> ws, std::shared_ptr<Inbox> inbox, rt::Executor strand,
                   std::chrono::milliseconds close_limit)
    : ws_(std::move(ws)),
      inbox_(std::move(inbox)),
      gate_(std::make_shared<Gate>(std::move(strand))),
      close_timer_(gate_->strand),
      close_limit_(close_limit) {}

template <class Ws>
Reader<Ws>::~Reader() {
  inbox_->bell.reset();
}

template <class Ws>
void Reader<Ws>::start() {
  std::weak_ptr<Reader> weak = this->shared_from_this();
  ws_->control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    if (auto self = weak.lock()) self->close_seen();
  });
  read_on();
}

template <class Ws>
void Reader<Ws>::read_on() {
  try {
    read_more();
  } catch (...) {
    // Nothing can be read any more: the loop sees the bell closed and gives the connection up.
    ended_ = true;
    inbox_->bell.reset();
  }
}

template <class Ws>
void Reader<Ws>::read_more() {
  while (!reading_ && !ended_) {
    if (!inbox_->bell || inbox_->bell->is_closed()) {  // the loop has left this connection
      ended_ = true;
      return;
    }
    if (inbox_->full()) {
      inbox_->parked = true;
      inbox_->ring();
      return;
    }
    reading_ = true;
    // A larger message fails the read with buffer_overflow before anything past the limit is kept.
    message_.data.max_size(kMaxMessageBytes);
    gate_->collect([&] {
      ws_->async_read(message_.data, net::bind_executor(GateExecutor(gate_), Done{this->shared_from_this()}));
    });
    // Still under way: the bytes at hand are used up, so what has been read goes to the loop now.
    if (reading_) inbox_->ring();
  }
}

// Beast answers the relay's Close frame inside the read and then waits for the relay to end the
// connection, with no time limit of its own (it arms its handshake time-out when a read starts,
// not when the closing does): a relay that never ends it would hold the read, and with it the
// reconnect, for good. Past the limit the socket is closed under the read, which then ends.
template <class Ws>
void Reader<Ws>::close_seen() {
  if (closing_) return;
  closing_ = true;
  close_timer_.expires_after(close_limit_);
  close_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    const auto self = weak.lock();
    if (!self || !self->reading_) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*self->ws_).socket().close(ignored);
  });
}

template <class Ws>
void Reader<Ws>::done(boost::system::error_code ec) {
  reading_ = false;
  Incoming in = std::exchange(message_, Incoming{});
  if (ec) {
    in.kind = Incoming::Kind::End;
    // Once the relay's Close frame is in, however the rest of the closing goes, the relay closed.
    in.error = ec == websocket::error::closed || closing_ ? boost::system::error_code{} : ec;
    if (in.error == websocket::error::buffer_overflow) in.error = websocket::error::message_too_big;
    in.data = beast::flat_buffer{};
    ended_ = true;
    close_timer_.cancel();
    inbox_->queue.push_back(std::move(in));
    inbox_->ring();
    return;
  }
  in.kind = ws_->got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
  inbox_->bytes += in.data.size();
  inbox_->queue.push_back(std::move(in));
  // A read that completed while it was being started is followed up by read_on's own loop.
  if (!gate_->collecting_here()) read_on();
}

template class Reader<PlainWs>;
template class Reader<TlsWs>;

}  // namespace quillon::ws_client::detail
