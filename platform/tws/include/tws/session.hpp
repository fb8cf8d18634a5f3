#pragma once
// TWS API client session: one TCP connection to a gateway, shared by every copy of its Session
// handle and closed when the last copy is gone. Requests may be made from any task on any thread;
// one reader routes the gateway's frames by request id into a bounded queue per request. A full
// queue (in items, or in the bytes of the frames they came from) pauses reading (nothing is ever
// dropped), so a consumer that stops taking items holds up every stream of the session until it
// takes again or releases its stream.
#include "tws/error.hpp"
#include "tws/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tws {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
class Core;
struct Route;
}  // namespace detail

struct ConnectOptions {
  // TCP connect and handshake up to readiness, together.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
  // Items a stream buffers before reading pauses (at least 1); it pauses too once they came in
  // 8 MiB of frames.
  std::size_t queue_capacity = 1024;
};

// The items of one streaming request, in the gateway's order. Move-only; releasing it (destroying
// it, or release()) cancels the request at the gateway unless the stream has ended already.
template <class Item>
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Waits for the next item. After an EndOfStream every call returns EndOfStream at once.
  // Cancellable: an aborted wait takes nothing from the stream.
  Task<Item> next();
  // The request id this stream was opened with.
  std::int32_t request_id() const noexcept;
  void release() noexcept;

 private:
  friend class Session;
  explicit Stream(std::shared_ptr<detail::Route> route) noexcept;
  std::shared_ptr<detail::Route> route_;
};

using DepthStream = Stream<DepthItem>;
using TradeStream = Stream<TradeItem>;
using MarketDataStream = Stream<MarketDataItem>;

// What one contract-details answer may gather before its end marker: far above what the gateway
// sends for one instrument (a handful of records of a few KiB), low enough that a gateway that never
// ends its answer costs a bounded amount of memory.
inline constexpr std::size_t kMaxDetailsRecords = 10'000;
inline constexpr std::size_t kMaxDetailsBytes = 32u * 1024u * 1024u;  // of record frames

// How long the last share's release waits for requests and cancels still queued to go out before
// it drops them and resets the connection: a gateway that stopped reading must not keep it.
inline constexpr std::chrono::seconds kReleaseFlushLimit{5};

class Session {
 public:
  // A copy is another share of the same connection.
  Session(const Session&) = default;
  Session(Session&&) noexcept = default;
  Session& operator=(const Session&) = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session() = default;

  // The API version the gateway chose in the handshake.
  int server_version() const noexcept;
  std::int32_t client_id() const noexcept;
  // The accounts of the gateway's MANAGED_ACCTS, as sent (comma-separated), or empty.
  std::string managed_accounts() const;
  // False once the connection is gone for good; every request fails from then on.
  bool is_connected() const noexcept;

  // Each request gets a fresh request id and answers as soon as its frame has been handed to the
  // connection, without waiting for the gateway: what the gateway answers, a refusal included,
  // comes as items of the stream. An error means the request could not be sent.

  // REQ_MKT_DEPTH with an empty options list.
  Task<Result<DepthStream>> market_depth(const Contract& contract, std::int32_t rows, bool smart_depth);
  // REQ_TICK_BY_TICK_DATA, e.g. "AllLast" with 0 historical ticks and the size not ignored.
  Task<Result<TradeStream>> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                         std::int32_t historical_ticks, bool ignore_size);
  // REQ_MKT_DATA with an empty options list, e.g. generic ticks "233", no snapshot, no regulatory
  // snapshot.
  Task<Result<MarketDataStream>> market_data(const Contract& contract, std::string_view generic_ticks,
                                             bool snapshot, bool regulatory_snapshot);
  // REQ_CONTRACT_DATA: every record up to the gateway's end marker, in the gateway's order
  // (possibly none), or an error (a gateway message for the request, the connection lost on the
  // way, the request not sent, or an answer past kMaxDetailsRecords or kMaxDetailsBytes without its
  // end marker). The gateway has no cancel for it at our versions, so whatever still comes for an
  // answer given up is read and dropped; the session and its other requests go on.
  Task<Result<std::vector<ContractDetails>>> contract_details(const Contract& contract);

 private:
  friend Task<Result<Session>> connect(Executor, std::string_view, std::int32_t, ConnectOptions);
  struct Share;
  explicit Session(std::shared_ptr<Share> share) noexcept;
  std::shared_ptr<Share> share_;
};

// Opens a TCP connection to "host:port" and runs the handshake with `client_id`; the session is
// ready for requests once the gateway's next valid id has arrived. Errors:
// - the gateway refusing the client id: a text with "326" and the gateway's own words;
// - the gateway closing the connection during the handshake: a text with "early eof";
// - anything else (bad address, connection refused, time-out, a handshake we cannot speak, an API
//   version outside ours) in our own words, containing neither of those.
Task<Result<Session>> connect(Executor ex, std::string_view address, std::int32_t client_id,
                              ConnectOptions options = {});

}  // namespace tws
