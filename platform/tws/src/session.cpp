/*
 * Opens a gateway session and exposes its streams and one-shot requests. connect parses host:port,
 * then runs open_connection under the handshake time-out on a strand: resolve, connect, send the
 * hello and feed frames to wire::Handshake until it is Ready or Failed. The socket, any bytes
 * already buffered, the version and the accounts then move into a detail::Core held through a
 * Share, whose destructor shuts the core down once the last Session copy is gone. Each request
 * takes a fresh id from the core, encodes its frame and registers an Entry with the core; streams
 * read their items through a Route and release their id when destroyed.
 */
#include "tws/session.hpp"

#include "core.hpp"
#include "rt/time.hpp"
#include "text/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

namespace tws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes each awaited operation yield an error code with its result instead of throwing, so every
// failure is checked by hand below.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

struct Address {
  std::string host;
  std::string port;
};

// Accepts host:port or [ipv6]:port. For [::1]:4002 the host is ::1; for a:b:1 the last colon
// splits off a:b, which holds a colon and is rejected. The port must be all digits from 1 to
// 65535, so :0, :x and :70000 fail, as does an empty host such as [] or :1.
std::optional<Address> parse_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  return Address{std::string(host), std::string(port)};
}

// Whole seconds print as integers and others in shortest decimal form: 5000 ms gives 5 s and 1500
// ms gives 1.5 s. Anything below a millisecond is dropped first.
std::string seconds_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ms) / 1000.0);
  (void)ec;
  return std::string(buf, end) + " s";
}

// What the handshake leaves for the session once it is ready.
struct Opened {
  tcp::socket socket;
  // Carries any bytes read past the handshake's last frame into the core, so messages that arrived
  // in the same read are not lost.
  wire::FrameBuffer buffer;
  int version = 0;
  std::string accounts;
};

// `cancelled` tells the caller that an error came from the time-out cancelling the attempt.
Task<Result<Opened>> open_connection(detail::Strand strand, Address address, std::int32_t client_id,
                                     std::shared_ptr<bool> cancelled) {
  // Every error check goes through this, so an operation_aborted from the time-out's cancellation
  // marks the attempt as cancelled before the error is returned; the flag is shared so connect can
  // still read it after this coroutine ends.
  const auto aborted = [&](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) *cancelled = true;
    return ec;
  };
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, address.port, kTupleAwaitable);
  if (aborted(rec)) co_return Error("cannot resolve the gateway's host name: " + rec.message());
  tcp::socket socket(strand);
  if (auto [ec, ep] = co_await asio::async_connect(socket, endpoints, kTupleAwaitable); aborted(ec))
    co_return Error("cannot connect to the gateway: " + ec.message());
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm so small request frames are sent at once; failure to set it is
  // ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  wire::Handshake hs(client_id);
  wire::Bytes out = wire::hello();
  wire::FrameBuffer buffer;
  for (;;) {
    if (!out.empty()) {
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTupleAwaitable); aborted(ec)) {
        // A peer that closed while we wrote ends the handshake as an early close unless it had
        // already failed or finished.
        if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) hs.on_eof();
        else co_return Error("writing to the gateway failed: " + ec.message());
        break;
      }
      out.clear();
    }
    // Every complete frame first: a refusal that came before the close must win over the close.
    std::span<const std::uint8_t> payload;
    auto status = wire::FrameBuffer::Status::NeedMore;
    // The state is tested before next, so once Ready no further frame is taken; whatever follows
    // the readiness message stays in buffer for the core.
    while (hs.state() != wire::Handshake::State::Ready && hs.state() != wire::Handshake::State::Failed &&
           (status = buffer.next(payload)) == wire::FrameBuffer::Status::Frame)
      hs.on_frame(payload, out);
    // status is still NeedMore when the loop stopped on the state, so only a real framing error
    // reaches on_bad_stream.
    if (status == wire::FrameBuffer::Status::Bad) hs.on_bad_stream(buffer.error());
    if (hs.state() == wire::Handshake::State::Ready || hs.state() == wire::Handshake::State::Failed) break;
    // Output queued by a frame, such as the start request, is written before reading more.
    if (!out.empty()) continue;

    // Asks for 16 KiB of room per read; prepare may compact or grow the buffer, which is harmless
    // because no payload view is held across it.
    auto room = buffer.prepare(16 * 1024);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTupleAwaitable);
    if (aborted(ec)) {
      // A close or reset while reading counts as an early eof, so a refusal already recorded by
      // the handshake stays the reported error.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        hs.on_eof();
        break;
      }
      co_return Error("reading from the gateway failed: " + ec.message());
    }
    buffer.commit(n);
  }
  if (hs.state() == wire::Handshake::State::Failed) co_return hs.error();
  co_return Opened{std::move(socket), std::move(buffer), hs.server_version(), hs.managed_accounts()};
}

}  // namespace

namespace detail {

// The reader's and the user's ends of a new stream.
template <class Item>
std::pair<std::shared_ptr<Entry>, std::shared_ptr<Route>> stream_ends(const std::shared_ptr<Core>& core,
                                                                      std::int32_t id, Kind kind, bool smart_depth) {
  // The item queue is bounded by the core's capacity, the one-slot Taken channel tells the reader
  // end that the user consumed an item, and Weight, shared by both ends, tracks queued bytes.
  auto [tx, rx] = rt::channel<Queued<Item>>(core->capacity());
  auto [taken_tx, taken_rx] = rt::channel<Taken>(1);
  auto weight = std::make_shared<Weight>();
  auto entry = std::make_shared<Entry>();
  entry->kind = kind;
  entry->smart_depth = smart_depth;
  entry->sink = std::move(tx);
  entry->weight = weight;
  entry->taken.emplace(std::move(taken_rx));
  auto route = std::make_shared<Route>(Route{core, id, std::move(rx), std::move(weight), std::move(taken_tx), false});
  return {std::move(entry), std::move(route)};
}

}  // namespace detail

// One share of a connection: the connection closes with the last one.
struct Session::Share {
  std::shared_ptr<detail::Core> core;
  // Streams hold the core through their routes but no Share, so once the last Session is gone the
  // connection shuts down even while streams remain.
  ~Share() {
    if (core) core->shutdown();
  }
};

Session::Session(std::shared_ptr<Share> share) noexcept : share_(std::move(share)) {}

int Session::server_version() const noexcept { return share_->core->version(); }
std::int32_t Session::client_id() const noexcept { return share_->core->client_id(); }
std::string Session::managed_accounts() const { return share_->core->accounts(); }
bool Session::is_connected() const noexcept { return share_->core->connected(); }

Task<Result<DepthStream>> Session::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
  auto core = share_->core;
  // The id is taken before encoding, so a rejected contract still uses one up.
  const std::int32_t id = core->next_id();
  wire::Bytes frame;
  if (auto e = wire::req_mkt_depth(frame, core->version(), id, contract, rows, smart_depth)) co_return *e;
  auto [entry, route] = detail::stream_ends<DepthItem>(core, id, detail::Kind::Depth, smart_depth);
  // If open fails its error is returned and no stream is built around the route.
  if (auto e = core->open(id, std::move(entry), std::move(frame))) co_return *e;
  co_return DepthStream(std::move(route));
}

Task<Result<TradeStream>> Session::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                std::int32_t historical_ticks, bool ignore_size) {
  auto core = share_->core;
  const std::int32_t id = core->next_id();
  wire::Bytes frame;
  if (auto e = wire::req_tick_by_tick(frame, core->version(), id, contract, tick_type, historical_ticks,
                                      ignore_size))
    co_return *e;
  auto [entry, route] = detail::stream_ends<TradeItem>(core, id, detail::Kind::Trades, false);
  if (auto e = core->open(id, std::move(entry), std::move(frame))) co_return *e;
  co_return TradeStream(std::move(route));
}

Task<Result<MarketDataStream>> Session::market_data(const Contract& contract, std::string_view generic_ticks,
                                                    bool snapshot, bool regulatory_snapshot) {
  auto core = share_->core;
  const std::int32_t id = core->next_id();
  wire::Bytes frame;
  if (auto e = wire::req_mkt_data(frame, core->version(), id, contract, generic_ticks, snapshot,
                                  regulatory_snapshot))
    co_return *e;
  auto [entry, route] = detail::stream_ends<MarketDataItem>(core, id, detail::Kind::MarketData, false);
  if (auto e = core->open(id, std::move(entry), std::move(frame))) co_return *e;
  co_return MarketDataStream(std::move(route));
}

Task<Result<std::vector<ContractDetails>>> Session::contract_details(const Contract& contract) {
  auto core = share_->core;
  const std::int32_t id = core->next_id();
  wire::Bytes frame;
  if (auto e = wire::req_contract_details(frame, core->version(), id, contract)) co_return *e;
  // One slot is enough: a single recv receives the complete answer.
  auto [tx, rx] = rt::channel<detail::Details>(1);
  auto entry = std::make_shared<detail::Entry>();
  entry->kind = detail::Kind::Details;
  entry->sink = std::move(tx);
  if (auto e = core->open(id, std::move(entry), std::move(frame))) co_return *e;
  // An aborted wait must not leave the request's records piling up.
  struct Forget {
    detail::Core& core;
    std::int32_t id;
    ~Forget() { core.forget(id); }
  } forget{*core, id};
  std::optional<detail::Details> answer = co_await rx.recv();
  // No value means the channel closed before an answer was sent.
  if (!answer) co_return Error("the connection to the gateway was lost before the contract details were complete");
  co_return std::move(*answer);
}

Task<Result<Session>> connect(Executor ex, std::string_view address, std::int32_t client_id,
                              ConnectOptions options) {
  auto parsed = parse_address(address);
  // Only the first 200 bytes of the bad input are echoed, repaired to valid UTF-8.
  if (!parsed) co_return Error("bad gateway address \"" + text::repair_utf8(address.substr(0, 200)) +
                               "\": expected host:port");
  detail::Strand strand = asio::make_strand(ex);
  auto cancelled = std::make_shared<bool>(false);
  // An empty result means the time-out expired; cancelled also catches a cancellation that
  // surfaced inside open_connection as an operation error.
  std::optional<Result<Opened>> opened = co_await rt::timeout(
      options.handshake_timeout, open_connection(strand, std::move(*parsed), client_id, cancelled));
  if (!opened || *cancelled)
    co_return Error("the gateway did not complete the handshake within " + seconds_text(options.handshake_timeout));
  if (!*opened) co_return opened->error();
  Opened& o = opened->value();
  auto core = std::make_shared<detail::Core>(strand, std::move(o.socket), std::move(o.buffer), o.version, client_id,
                                             std::move(o.accounts), std::max<std::size_t>(1, options.queue_capacity));
  core->start();
  auto share = std::make_shared<Session::Share>();
  share->core = std::move(core);
  co_return Session(std::move(share));
}

// --- streams --------------------------------------------------------------------------------------

template <class Item>
Stream<Item>::Stream(std::shared_ptr<detail::Route> route) noexcept : route_(std::move(route)) {}

template <class Item>
Stream<Item>::Stream(Stream&&) noexcept = default;

template <class Item>
Stream<Item>& Stream<Item>::operator=(Stream&& o) noexcept {
  // Releases this stream's own request before taking the other's route, so the old id is not left
  // registered; self-assignment does nothing.
  if (this != &o) {
    release();
    route_ = std::move(o.route_);
  }
  return *this;
}

template <class Item>
Stream<Item>::~Stream() {
  release();
}

template <class Item>
void Stream<Item>::release() noexcept {
  if (!route_) return;
  route_->core->release(route_->id);
  route_.reset();
}

template <class Item>
std::int32_t Stream<Item>::request_id() const noexcept {
  // -1 marks a moved-from or released stream.
  return route_ ? route_->id : -1;
}

template <class Item>
Task<Item> Stream<Item>::next() {
  // Copies the route so that a move or release during the wait does not free it under this
  // coroutine.
  auto route = route_;
  if (!route || route->ended) co_return EndOfStream{};
  std::optional<detail::Queued<Item>> queued = co_await std::get<rt::Receiver<detail::Queued<Item>>>(route->rx).recv();
  if (queued) {
    // Gives back the item's byte weight before anything else, so the reader side sees the queue
    // shrink.
    route->weight->queued.fetch_sub(queued->bytes);
    route->taken.try_send(detail::Taken{});  // a token already waiting says the same
  }
  // A closed channel and an explicit end marker both end the stream; ended makes every later call
  // return EndOfStream without waiting.
  if (!queued || std::holds_alternative<EndOfStream>(queued->item)) {
    route->ended = true;
    co_return EndOfStream{};
  }
  co_return std::move(queued->item);
}

// Member definitions live only here, so these explicit instantiations are what make the three
// stream kinds usable elsewhere.
template class Stream<DepthItem>;
template class Stream<TradeItem>;
template class Stream<MarketDataItem>;

}  // namespace tws
