#pragma once
// The connection behind a Session: socket, reader, writer and the table of open requests.
#include "tws/codec.hpp"
#include "tws/session.hpp"

#include "rt/channel.hpp"
#include "rt/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tws::detail {

using Strand = boost::asio::strand<Executor>;
using Details = Result<std::vector<ContractDetails>>;

enum class Kind { Depth, Trades, MarketData, Details };

// An item in a stream's queue with the bytes of the frame it came from.
template <class Item>
struct Queued {
  Item item;
  std::size_t bytes = 0;
};

// What one stream's queue holds in frame bytes. Its count of items alone bounds too little when a
// peer makes every item a frame of megabytes; past kMaxQueuedBytes reading pauses as it does for a
// full queue, until the stream's user takes an item (`taken` tells the reader) or lets it go.
inline constexpr std::size_t kMaxQueuedBytes = 8u * 1024u * 1024u;
struct Weight {
  std::atomic<std::size_t> queued{0};
};
struct Taken {};

// The reader's end of one open request.
struct Entry {
  Kind kind;
  bool smart_depth = false;  // repeated in the depth cancel
  std::variant<std::monostate, rt::Sender<Queued<DepthItem>>, rt::Sender<Queued<TradeItem>>,
               rt::Sender<Queued<MarketDataItem>>, rt::Sender<Details>>
      sink;
  std::shared_ptr<Weight> weight;               // streams: what their queue holds
  std::optional<rt::Receiver<Taken>> taken;     // streams: the user took an item
  std::vector<ContractDetails> records;  // Details: collected up to the end marker
  std::size_t record_bytes = 0;          // Details: the frames of those records
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Strand strand, boost::asio::ip::tcp::socket socket, wire::FrameBuffer buffer, int version,
       std::int32_t client_id, std::string accounts, std::size_t capacity);
  ~Core();

  void start();
  // The last Session share is gone: flush what is queued (for kReleaseFlushLimit at most), then close.
  void shutdown();

  int version() const noexcept { return version_; }
  std::int32_t client_id() const noexcept { return client_id_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string accounts() const;
  bool connected() const;
  std::int32_t next_id();

  // Registers the request and queues its frame, or says why it cannot be sent.
  std::optional<Error> open(std::int32_t id, std::shared_ptr<Entry> entry, wire::Bytes frame);
  // The stream is released: forget it and cancel it at the gateway while it is still open there.
  void release(std::int32_t id);
  // Forget without a cancel (contract details have none at these versions).
  void forget(std::int32_t id);

 private:
  Task<void> read_loop();
  Task<void> read_frames();
  Task<void> write_loop();
  Task<void> dispatch(std::span<const std::uint8_t> payload);
  // Queues one item of a stream, then waits while the stream's queue holds too many bytes.
  template <class Item>
  Task<void> deliver(Entry& entry, Item item, std::size_t bytes);
  std::shared_ptr<Entry> find(std::int32_t id) const;
  void erase(std::int32_t id);
  void queue_locked(wire::Bytes&& frame);
  // The connection is gone for good: every stream ends, every later request fails. On the strand;
  // an empty `why` is our own stop, not worth a warning.
  void lost(const std::string& why);
  void close_socket();
  // Resets the connection once kReleaseFlushLimit has passed after a release.
  Task<void> give_up_flush();

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;  // touched on the strand only
  wire::FrameBuffer buffer_;             // the reader's
  wire::Message msg_;                    // the reader's, reused frame after frame
  const int version_;
  const std::int32_t client_id_;
  const std::size_t capacity_;

  mutable std::mutex m_;
  std::string accounts_;
  bool connected_ = true;
  bool writer_active_ = false;
  bool closing_ = false;  // on the strand
  rt::JoinHandle flush_limit_;  // on the strand: a release waiting for the writer
  std::int32_t next_id_ = 1;
  wire::Bytes pending_;
  std::unordered_map<std::int32_t, std::shared_ptr<Entry>> routes_;
};

// The stream's end of one open request.
struct Route {
  std::shared_ptr<Core> core;
  std::int32_t id = 0;
  std::variant<rt::Receiver<Queued<DepthItem>>, rt::Receiver<Queued<TradeItem>>,
               rt::Receiver<Queued<MarketDataItem>>>
      rx;
  std::shared_ptr<Weight> weight;
  rt::Sender<Taken> taken;
  bool ended = false;  // the stream's user only
};

}  // namespace tws::detail
