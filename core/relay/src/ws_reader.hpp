#pragma once
// The reading half of a relay connection: it reads the relay's messages into an inbox that the
// client's loop empties, as many in one pass as the bytes at hand hold, and holds the reading back
// while the loop is held up.
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "ws_connection.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillon::ws_client::detail {

// Larger than any record the relay sends (its QUIC streams cap a record at 1,000,000 bytes).
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// One item from the connection's reading half.
struct Incoming {
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  boost::beast::flat_buffer data;
  boost::system::error_code error;  // End only; success means the relay's Close frame
};

// How far the reading half may run ahead of the task loop: a burst of small records goes over in
// one hand-over, while a loop held up by a full update channel stops the reading of the connection
// after at most this much.
inline constexpr std::size_t kInboxRecords = 64;
inline constexpr std::size_t kInboxBytes = 1024 * 1024;

// What the reading half has read and the task loop has not taken yet. The reader runs on the
// task's strand, so both sides touch this there only and it needs no lock. The loop takes whatever
// is there whenever it passes; it is woken (the bell) only when the reader has read all that the
// bytes at hand hold, or has filled the inbox, so a burst costs one wake-up, not one per message.
struct Inbox {
  std::deque<Incoming> queue;
  std::size_t bytes = 0;
  bool rung = false;
  std::optional<rt::Sender<Unit>> bell;  // gone with the reader: the loop then sees the bell closed
  bool parked = false;                   // the reader waits for the loop to take the queue

  explicit Inbox(rt::Sender<Unit> b) : bell(std::move(b)) {}

  void ring() {
    if (rung || queue.empty() || !bell) return;
    rung = true;
    (void)bell->try_send(Unit{});
  }
  bool full() const { return queue.size() >= kInboxRecords || bytes >= kInboxBytes; }
};

// A move-only nullary function, for the work a read hands to its executor.
class Deferred {
 public:
  template <class F>
  explicit Deferred(F&& f) : f_(std::make_unique<Of<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { f_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Of final : Base {
    explicit Of(F&& f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> f_;
};

// Beast completes a read from bytes it already holds by posting the completion, and every post
// is one more round of the strand through the io_context, with a wake-up of another worker: one
// per message. The reader's reads complete through this gate instead. While the reader is starting
// a read on the strand (`collecting` is this thread), what the read hands its executor is kept and
// run right after the start returns, still on the strand and outside Beast's initiation; all other
// work goes to the strand as Asio would send it there. So the messages that the bytes at hand hold
// are read in one pass, and only a read that waits for the network completes through the strand.
struct Gate {
  explicit Gate(rt::Executor s) : strand(std::move(s)) {}

  template <class F>
  void execute(F&& f, bool never) {
    // Only this thread ever stores its own id here, so a relaxed load that finds it is exact.
    if (collecting.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      kept.emplace_back(std::forward<F>(f));
    } else if (never) {
      boost::asio::require(strand, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      boost::asio::prefer(strand, boost::asio::execution::blocking.possibly).execute(std::forward<F>(f));
    }
  }

  // Starts `start` on the strand and runs what it hands over at once, until nothing is left.
  template <class Start>
  void collect(Start&& start) {
    struct Over {
      Gate* g;
      ~Over() { g->collecting.store(std::thread::id{}, std::memory_order_relaxed); }
    } over{this};
    collecting.store(std::this_thread::get_id(), std::memory_order_relaxed);
    std::forward<Start>(start)();
    while (!kept.empty()) {
      Deferred f = std::move(kept.front());
      kept.pop_front();
      f();
    }
  }

  bool collecting_here() const { return collecting.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  rt::Executor strand;
  std::atomic<std::thread::id> collecting{};
  std::deque<Deferred> kept;  // on the strand only, while collecting
};

// The reading half: reads messages into the inbox, as many in one pass as the bytes at hand hold,
// until the inbox is full (then it waits for the loop to take it) or the connection ends. Made for
// the two kinds of connection, PlainWs and TlsWs.
template <class Ws>
class Reader : public std::enable_shared_from_this<Reader<Ws>> {
 public:
  // `close_limit` bounds the relay's end of a closing handshake it began.
  Reader(std::shared_ptr<Ws> ws, std::shared_ptr<Inbox> inbox, rt::Executor strand,
         std::chrono::milliseconds close_limit);
  // However the reader ends, the loop then sees the bell closed and never waits for it.
  ~Reader();

  // On the strand: the first read, with the watch on the relay's Close frame.
  void start();

  // On the strand: reads on, unless a read is under way or the reader is over.
  void read_on();

 private:
  struct Done;

  void read_more();
  void close_seen();
  void done(boost::system::error_code ec);

  std::shared_ptr<Ws> ws_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Gate> gate_;  // shared with the executors of its reads
  boost::asio::steady_timer close_timer_;
  std::chrono::milliseconds close_limit_;
  Incoming message_;
  bool reading_ = false;
  bool ended_ = false;
  bool closing_ = false;  // the relay's Close frame has come in
};

extern template class Reader<PlainWs>;
extern template class Reader<TlsWs>;

}  // namespace quillon::ws_client::detail
