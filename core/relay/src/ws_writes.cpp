#include "ws_writes.hpp"

#include "rt/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <random>

namespace quillon::ws_client::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using rt::Task;

namespace {

constexpr auto kTupleAwaitable = net::as_tuple(net::use_awaitable);

std::string compact(const nlohmann::json& j) {
  // nlohmann::json keeps object keys sorted; a symbol that is not valid UTF-8 must not throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string subscribe_text(const std::string& symbol) {
  return compact({{"action", "subscribe"}, {"symbol", symbol}});
}
std::string luld_subscribe_text(const std::string& symbol) {
  return compact({{"action", "subscribe_luld"}, {"symbol", symbol}});
}
std::string set_depth_text(std::int32_t depth, const std::string& symbol) {
  return compact({{"action", "set_depth"}, {"depth", depth}, {"symbol", symbol}});
}

template <class Ws>
Task<boost::system::error_code> send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(text), kTupleAwaitable);
  co_return ec;
}

// A Close frame with neither status code nor reason; its outcome does not matter.
template <class Ws>
Task<void> send_close(Ws& ws, std::chrono::milliseconds close_limit) {
  ws.set_option(websocket::stream_base::timeout{close_limit, websocket::stream_base::none(), false});
  co_await ws.async_close(websocket::close_reason{}, kTupleAwaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// A message over the limit has failed the stream inside Beast, which then writes nothing more: the
// Close frame (1009, masked as a client's must be) goes under it, bounded like the closing handshake.
template <class Ws>
Task<void> refuse_too_big(Ws& ws, std::chrono::milliseconds close_limit) {
  std::array<std::uint8_t, 4> mask{};
  std::random_device random;
  for (auto& b : mask) b = static_cast<std::uint8_t>(random());
  const std::uint16_t code = static_cast<std::uint16_t>(websocket::close_code::too_big);
  const std::array<std::uint8_t, 8> frame{0x88,
                                          0x82,
                                          mask[0],
                                          mask[1],
                                          mask[2],
                                          mask[3],
                                          static_cast<std::uint8_t>((code >> 8) ^ mask[0]),
                                          static_cast<std::uint8_t>((code & 0xff) ^ mask[1])};
  beast::get_lowest_layer(ws).expires_after(close_limit);
  co_await net::async_write(ws.next_layer(), net::buffer(frame), kTupleAwaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Beside a connection for its whole life, so that a stop request reaches a write wherever the task
// waits on it: inside the reading half (a Pong frame the WebSocket layer writes while a relay that
// has stopped reading fills the socket), or in the task itself (a message of its own). Ends with
// the connection, when the task lets `over`'s sender go.
Task<void> stop_writes_on_request(rt::WatchReceiver<bool> watch, std::shared_ptr<WriteWatch> writes,
                                  rt::Receiver<Unit> over) {
  for (;;) {
    if (watch.has_changed()) {
      watch.mark_seen();
      if (watch.borrow() || watch.has_changed()) {
        writes->stop();
        co_return;
      }
      continue;
    }
    (void)over.try_recv();
    if (over.is_closed()) co_return;
    co_await rt::any_ready(watch.ready(), over.ready());
  }
}

template Task<boost::system::error_code> send_text(PlainWs&, const std::string&);
template Task<boost::system::error_code> send_text(TlsWs&, const std::string&);
template Task<void> send_close(PlainWs&, std::chrono::milliseconds);
template Task<void> send_close(TlsWs&, std::chrono::milliseconds);
template Task<void> refuse_too_big(PlainWs&, std::chrono::milliseconds);
template Task<void> refuse_too_big(TlsWs&, std::chrono::milliseconds);

}  // namespace quillon::ws_client::detail
