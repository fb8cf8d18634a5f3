#include "ws_connection.hpp"

#include "quillon/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/name_lookup.hpp"

namespace quillon::ws_client::detail {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using rt::Task;

constexpr auto kTupleAwaitable = net::as_tuple(net::use_awaitable);

Error step_error(std::string_view step, const boost::system::error_code& ec) {
  return Error(std::string(step) + ": " + ec.message());
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Verification is never optional: the peer must present a chain to a trusted root and a
// certificate for the URL's host name or address.
Status expect_peer(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error("TLS set-up failed: cannot verify the address " + host);
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return Error("TLS set-up failed: cannot verify the host name " + host);
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return ok_status();
}

template <class Ws>
void configure(Ws& ws) {
  // The limit is the read buffer's (see Reader), not Beast's: Beast's own refusal reports the
  // failed TLS teardown that follows it ("application data after close notify") instead of the
  // message that was too large.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

std::string tcp_cause(const boost::system::error_code& ec) {
  if (ec == net::error::connection_refused) return "connection refused";
  if (ec == net::error::timed_out) return "timed out";
  if (ec == net::error::network_unreachable || ec == net::error::host_unreachable) return "network unreachable";
  return "TCP connect failed";
}

// False: `out` holds the failure.
template <class Ws>
Task<bool> upgrade(Ws& ws, const RelayUrl& url, Dialed& out) {
  configure(ws);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kTupleAwaitable);
  if (ec == websocket::error::upgrade_declined) {
    const std::string http = "HTTP " + std::to_string(response.result_int());
    out.fail(Error("WebSocket handshake failed: " + ec.message() + " (" + http + ")"), http, OutageKind::Refused);
    co_return false;
  }
  if (ec) {
    out.fail(step_error("WebSocket handshake failed", ec), "WebSocket handshake failed");
    co_return false;
  }
  co_return true;
}

// The resolver's failure as Asio's own resolver words it.
boost::system::error_code resolver_error(const name_lookup::Answer& answer) {
  switch (answer.code) {
    case EAI_AGAIN: return net::error::host_not_found_try_again;
    case EAI_BADFLAGS: return net::error::invalid_argument;
    case EAI_FAIL: return net::error::no_recovery;
    case EAI_FAMILY: return net::error::address_family_not_supported;
    case EAI_MEMORY: return net::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return net::error::host_not_found;
    case EAI_SERVICE: return net::error::service_not_found;
    case EAI_SOCKTYPE: return net::error::socket_type_not_supported;
    default: return {answer.system_errno, boost::system::system_category()};
  }
}

// Every address of the URL's host for a TCP connection, in the resolver's order, each to be tried
// in turn. An address literal is taken as it is: it needs no name server, so it never waits behind
// lookups that a hanging one holds up.
struct Endpoints {
  std::vector<tcp::endpoint> list;
  boost::system::error_code failure;
};
Task<Endpoints> endpoints_of(const RelayUrl& url) {
  unsigned short port = 0;
  std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);  // digits only, checked by the URL's rules
  Endpoints out;
  boost::system::error_code not_literal;
  if (const auto literal = net::ip::make_address(url.host, not_literal); !not_literal) {
    out.list.emplace_back(literal, port);
    co_return out;
  }
  const name_lookup::Answer answer = co_await name_lookup::look_up(url.host, name_lookup::Sockets::stream);
  if (answer.code != 0) {
    out.failure = resolver_error(answer);
    co_return out;
  }
  out.list.reserve(answer.addresses.size());
  for (const auto& address : answer.addresses) out.list.emplace_back(address, port);
  co_return out;
}

// A relay that vanishes without a FIN (a dropped Wi-Fi, a sleeping laptop's peer) would leave the
// session "connected" over a frozen book for good: the kernel's probes notice a dead peer within
// about half a minute, while a quiet but live relay answers them and is never dropped.
void keep_alive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive::kIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive::kIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive::kProbes, sizeof(int));
}

Task<Dialed> open_connection(const rt::Executor& ex, const RelayUrl& url, ssl::context* tls_context,
                             std::chrono::milliseconds write_limit) {
  Dialed out;
  const Endpoints endpoints = co_await endpoints_of(url);
  if (endpoints.failure) {
    out.fail(step_error("name resolution failed", endpoints.failure), "DNS resolution failed");
    co_return out;
  }
  if (!url.tls) {
    auto ws = std::make_shared<PlainWs>(ex);
    writes_of(*ws).set_limit(write_limit);
    if (auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints.list, kTupleAwaitable); ec) {
      out.fail(step_error("TCP connect failed", ec), tcp_cause(ec));
      co_return out;
    }
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    keep_alive(beast::get_lowest_layer(*ws).socket());
    if (!co_await upgrade(*ws, url, out)) co_return out;
    out.plain = std::move(ws);
    co_return out;
  }
  auto ws = std::make_shared<TlsWs>(ex, *tls_context);
  writes_of(*ws).set_limit(write_limit);
  if (Status peer = expect_peer(ws->next_layer().native_handle(), url.host); !peer) {
    out.fail(peer.error(), "TLS set-up failed");
    co_return out;
  }
  if (auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints.list, kTupleAwaitable); ec) {
    out.fail(step_error("TCP connect failed", ec), tcp_cause(ec));
    co_return out;
  }
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  keep_alive(beast::get_lowest_layer(*ws).socket());
  if (auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTupleAwaitable); ec) {
    out.fail(step_error("TLS handshake failed", ec), "TLS handshake failed");
    co_return out;
  }
  if (!co_await upgrade(*ws, url, out)) co_return out;
  out.tls = std::move(ws);
  co_return out;
}

}  // namespace

Task<void> open_into(rt::Executor ex, RelayUrl url, std::shared_ptr<ssl::context> tls_context,
                     std::chrono::milliseconds write_limit, rt::Sender<Dialed> out) {
  Dialed d;
  try {
    d = co_await open_connection(ex, url, tls_context.get(), write_limit);
  } catch (const boost::system::system_error& e) {
    d.error = Error(e.code().message());
  } catch (const std::exception& e) {
    d.error = Error(e.what());
  }
  co_await out.send(std::move(d));
}

}  // namespace quillon::ws_client::detail
