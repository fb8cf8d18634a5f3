#include "core.hpp"

#include "log/log.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tws::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = qlog::get("quillon::tws");
  return l;
}

template <class Item>
rt::Sender<Item>* sender_of(Entry& e) {
  return std::get_if<rt::Sender<Item>>(&e.sink);
}

template <class Item>
rt::Sender<Queued<Item>>* stream_sender_of(Entry& e) {
  return std::get_if<rt::Sender<Queued<Item>>>(&e.sink);
}

}  // namespace

Core::Core(Strand strand, asio::ip::tcp::socket socket, wire::FrameBuffer buffer, int version,
           std::int32_t client_id, std::string accounts, std::size_t capacity)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      buffer_(std::move(buffer)),
      version_(version),
      client_id_(client_id),
      capacity_(capacity),
      accounts_(std::move(accounts)) {}

Core::~Core() = default;

// The reader and the writer are tasks of the runtime, on strands over the connection's own: a
// shutdown of the runtime aborts them and waits for them to end. A coroutine started beside the
// runtime's tasks could be left parked (a reader held up by a full queue, woken by the release of
// that queue) when the workers stop, and would then keep the connection and its socket for good.
void Core::start() { rt::spawn(strand_, read_loop()); }

std::string Core::accounts() const {
  std::lock_guard lk(m_);
  return accounts_;
}

bool Core::connected() const {
  std::lock_guard lk(m_);
  return connected_;
}

std::int32_t Core::next_id() {
  std::lock_guard lk(m_);
  return next_id_++;
}

std::optional<Error> Core::open(std::int32_t id, std::shared_ptr<Entry> entry, wire::Bytes frame) {
  std::lock_guard lk(m_);
  if (!connected_) return Error("not connected to the gateway: the connection is closed");
  // Registered before the frame leaves, so no answer can arrive for an id we do not know yet.
  routes_.emplace(id, std::move(entry));
  queue_locked(std::move(frame));
  return std::nullopt;
}

void Core::release(std::int32_t id) {
  std::shared_ptr<Entry> gone;
  std::lock_guard lk(m_);
  auto it = routes_.find(id);
  if (it == routes_.end()) return;  // ended by the gateway or with the connection: nothing to cancel
  gone = std::move(it->second);
  routes_.erase(it);
  if (!connected_) return;
  wire::Bytes frame;
  switch (gone->kind) {
    case Kind::Depth: wire::cancel_mkt_depth(frame, version_, id, gone->smart_depth); break;
    case Kind::Trades: wire::cancel_tick_by_tick(frame, id); break;
    case Kind::MarketData: wire::cancel_mkt_data(frame, id); break;
    case Kind::Details: return;
  }
  queue_locked(std::move(frame));
}

void Core::forget(std::int32_t id) { erase(id); }

std::shared_ptr<Entry> Core::find(std::int32_t id) const {
  std::lock_guard lk(m_);
  auto it = routes_.find(id);
  return it == routes_.end() ? nullptr : it->second;
}

void Core::erase(std::int32_t id) {
  std::shared_ptr<Entry> gone;  // its sender closes the stream outside the lock
  std::lock_guard lk(m_);
  auto it = routes_.find(id);
  if (it == routes_.end()) return;
  gone = std::move(it->second);
  routes_.erase(it);
}

void Core::queue_locked(wire::Bytes&& frame) {
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  if (writer_active_) return;
  writer_active_ = true;
  // Posted, never run inline: the caller holds m_, which the writer takes.
  asio::post(strand_, [self = shared_from_this()] { rt::spawn(self->strand_, self->write_loop()); });
}

void Core::shutdown() {
  {
    // Streams still held end now, not when the gateway next speaks.
    std::unordered_map<std::int32_t, std::shared_ptr<Entry>> gone;
    std::lock_guard lk(m_);
    gone.swap(routes_);
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->closing_ = true;
    bool idle;
    {
      std::lock_guard lk(self->m_);
      self->connected_ = false;
      idle = !self->writer_active_;
    }
    if (idle) self->close_socket();
    else self->flush_limit_ = rt::spawn(self->strand_, self->give_up_flush());
  });
}

Task<void> Core::give_up_flush() {
  auto self = shared_from_this();
  co_await rt::sleep(kReleaseFlushLimit);
  logger()->debug("The TWS gateway did not take the last requests within {} s of the release: connection reset",
                  kReleaseFlushLimit.count());
  // Unsent bytes are dropped with a reset rather than left to the kernel; the writer and the
  // reader see their operations aborted and end.
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  close_socket();
}

void Core::close_socket() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Core::lost(const std::string& why) {
  std::unordered_map<std::int32_t, std::shared_ptr<Entry>> gone;
  bool was_connected;
  {
    std::lock_guard lk(m_);
    was_connected = connected_;
    connected_ = false;
    pending_.clear();
    gone.swap(routes_);
  }
  // Once per connection, and never for our own release: the user's log is where a gateway that
  // broke the connection has to show, the streams only see that they ended.
  if (was_connected && !why.empty()) logger()->warn("Connection to the TWS gateway lost: {}", why);
  close_socket();
  flush_limit_.abort();  // nothing left to wait for
}

Task<void> Core::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    wire::Bytes batch;
    {
      std::lock_guard lk(m_);
      if (pending_.empty()) {
        writer_active_ = false;
        break;
      }
      batch.swap(pending_);
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), kTupleAwaitable);
    if (ec) {
      {
        std::lock_guard lk(m_);
        writer_active_ = false;
      }
      // Aborted: the runtime is shutting down, or the reader closed the socket; neither is news.
      lost(ec == asio::error::operation_aborted ? std::string() : "writing to the gateway failed: " + ec.message());
      co_return;
    }
  }
  if (closing_) {
    close_socket();
    flush_limit_.abort();
  }
}

Task<void> Core::read_loop() {
  auto self = shared_from_this();
  try {
    co_await read_frames();
  } catch (...) {
    // Aborted while a full queue held it up, or at any other await: the connection ends with the
    // reader all the same, so no stream waits on a socket nobody reads.
    lost({});
    throw;
  }
}

Task<void> Core::read_frames() {
  for (;;) {
    for (;;) {
      std::span<const std::uint8_t> payload;
      const auto status = buffer_.next(payload);
      if (status == wire::FrameBuffer::Status::NeedMore) break;
      if (status == wire::FrameBuffer::Status::Bad) {
        lost(buffer_.error());
        co_return;
      }
      co_await dispatch(payload);
    }
    auto room = buffer_.prepare(kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kTupleAwaitable);
    if (ec) {
      // Aborted: the runtime is shutting down under the session, which is ours as much as a release.
      if (closing_ || ec == asio::error::operation_aborted) {
        logger()->debug("Connection to the TWS gateway released");
        lost({});
      } else if (ec == asio::error::eof) {
        lost(buffer_.has_partial() ? "the gateway closed the connection in the middle of a frame"
                                   : "the gateway closed the connection");
      } else {
        lost("reading from the gateway failed: " + ec.message());
      }
      co_return;
    }
    buffer_.commit(n);
  }
}

template <class Item>
Task<void> Core::deliver(Entry& entry, Item item, std::size_t bytes) {
  // Counted before it is queued, so the user's take never counts below zero.
  entry.weight->queued.fetch_add(bytes);
  Queued<Item> queued{std::move(item), bytes};
  if (!co_await stream_sender_of<Item>(entry)->send(std::move(queued))) co_return;  // released meanwhile
  // Every take leaves a token behind, so a take between the look and the wait is not missed.
  while (entry.weight->queued.load() > kMaxQueuedBytes)
    if (!co_await entry.taken->recv()) break;  // the stream is gone: nothing waits in its queue
}

Task<void> Core::dispatch(std::span<const std::uint8_t> payload) {
  std::optional<Error> bad = wire::decode(payload, version_, msg_);
  if (!bad) {
    if (auto* acc = std::get_if<wire::ManagedAccounts>(&msg_.body)) {
      std::lock_guard lk(m_);
      accounts_ = acc->accounts;
      co_return;
    }
  }
  if (msg_.req_id < 0) {
    if (bad) logger()->debug("Skipped a frame from the gateway: {}", bad->message());
    else if (auto* err = std::get_if<wire::ErrMsg>(&msg_.body))
      logger()->debug("Gateway notice {}", err->message.describe());
    co_return;
  }
  std::shared_ptr<Entry> entry = find(msg_.req_id);
  if (!entry) co_return;  // a request already released (its last frames may still come) or unknown

  // Items are built into named locals before the awaited send: a converted temporary inside the
  // co_await expression is destroyed too early by some compilers (g++ 12 among them).
  if (entry->kind == Kind::Details) {
    std::optional<Details> answer;
    if (bad) {
      answer.emplace(std::move(*bad));
    } else if (auto* rec = std::get_if<ContractDetails>(&msg_.body)) {
      if (entry->records.size() >= kMaxDetailsRecords) {
        answer.emplace(Error("the gateway sent more than " + std::to_string(kMaxDetailsRecords) +
                             " contract-details records without an end marker; the rest of its answer is ignored"));
      } else if (entry->record_bytes + payload.size() > kMaxDetailsBytes) {
        answer.emplace(Error("the gateway's contract details passed " + std::to_string(kMaxDetailsBytes >> 20) +
                             " MiB without an end marker; the rest of its answer is ignored"));
      } else {
        entry->record_bytes += payload.size();
        entry->records.push_back(std::move(*rec));
      }
      if (answer) entry->records = {};  // given up: nothing of it is kept while the answer waits
    } else if (std::holds_alternative<wire::ContractDataEnd>(msg_.body)) {
      answer.emplace(std::move(entry->records));
    } else if (auto* err = std::get_if<wire::ErrMsg>(&msg_.body)) {
      answer.emplace(Error(err->message.describe()));
    }
    if (answer) {
      erase(msg_.req_id);
      co_await sender_of<Details>(*entry)->send(std::move(*answer));
    }
    co_return;
  }

  switch (entry->kind) {
    case Kind::Depth: {
      std::optional<DepthItem> item;
      if (bad) item.emplace(Failure{bad->message()});
      else if (auto* row = std::get_if<DepthRow>(&msg_.body)) item.emplace(*row);
      else if (auto* mm = std::get_if<DepthRowMm>(&msg_.body)) item.emplace(*mm);
      else if (auto* err = std::get_if<wire::ErrMsg>(&msg_.body)) item.emplace(err->message);
      if (item) co_await deliver(*entry, std::move(*item), payload.size());
      break;
    }
    case Kind::Trades: {
      std::optional<TradeItem> item;
      if (bad) item.emplace(Failure{bad->message()});
      else if (auto* print = std::get_if<TradePrint>(&msg_.body)) item.emplace(*print);
      else if (auto* err = std::get_if<wire::ErrMsg>(&msg_.body)) item.emplace(err->message);
      if (item) co_await deliver(*entry, std::move(*item), payload.size());
      break;
    }
    case Kind::MarketData: {
      std::optional<MarketDataItem> item;
      if (bad) item.emplace(Failure{bad->message()});
      else if (auto* size = std::get_if<SizeTick>(&msg_.body)) item.emplace(*size);
      else if (auto* text = std::get_if<TextTick>(&msg_.body)) item.emplace(*text);
      else if (auto* other = std::get_if<OtherMarketData>(&msg_.body)) item.emplace(*other);
      else if (auto* err = std::get_if<wire::ErrMsg>(&msg_.body)) item.emplace(err->message);
      else if (std::holds_alternative<wire::SnapshotEnd>(msg_.body)) {
        erase(msg_.req_id);  // the gateway ended it: no cancel on release
        item.emplace(EndOfStream{});
      }
      if (item) co_await deliver(*entry, std::move(*item), payload.size());
      break;
    }
    case Kind::Details: break;
  }
}

}  // namespace tws::detail
