#pragma once
// Opening a relay connection: name resolution, TCP, TLS with the peer verified, and the WebSocket
// upgrade, each step's failure put in the few words the depth-status bar shows.
#include "quillon/error.hpp"
#include "quillon/relay_dispatch.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "ws_url.hpp"
#include "ws_watched_tcp.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillon::ws_client::detail {

using PlainWs = boost::beast::websocket::stream<WatchedTcp>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<WatchedTcp>>;

inline WriteWatch& writes_of(PlainWs& ws) { return *ws.next_layer().watch(); }
inline WriteWatch& writes_of(TlsWs& ws) { return *ws.next_layer().next_layer().watch(); }

// What the client's bells carry: nothing but the ring.
struct Unit {};

// One opened connection, plain or TLS.
struct Dialed {
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<TlsWs> tls;
  std::optional<Error> error;
  // For the depth-status bar: a few words of the client's own, never the URL (it carries the key).
  OutageKind outage = OutageKind::Unreachable;
  std::string cause = "connection failed";

  void fail(Error e, std::string why, OutageKind kind = OutageKind::Unreachable) {
    error = std::move(e);
    cause = std::move(why);
    outage = kind;
  }
};

// Opens the connection `url` names on `ex` (TLS through `tls_context` when it is "wss") with
// writes held to `write_limit`, and sends the outcome to `out`. May outlive the client task that
// started it (a stop abandons it and aborts it, and it ends at its next wait), so it owns everything
// it touches.
rt::Task<void> open_into(rt::Executor ex, RelayUrl url, std::shared_ptr<boost::asio::ssl::context> tls_context,
                         std::chrono::milliseconds write_limit, rt::Sender<Dialed> out);

}  // namespace quillon::ws_client::detail
