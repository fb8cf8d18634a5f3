#pragma once
// The QUIC tunnel: a loopback TCP listener whose every accepted connection is carried as one
// bidirectional QUIC stream, opened with a request for a named relay service, over one shared
// QUIC connection to the relay. That connection is made lazily by the first TCP connection,
// authenticated once with the API key and made anew by the next TCP connection once it has
// closed. The tunnel stops when the shutdown watch turns true: at once, whatever its sessions are
// waiting for (a name lookup, a handshake, a reply), and nothing more goes to the relay.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quic/quic.hpp"
#include "quillon/error.hpp"
#include "quillon/quic_common.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace quillon::tunnel_client {

using Tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kAlpn = "zenthra-tunnel";
// How long a reply line of the relay (authentication or service request) is waited for. Without
// a bound, a relay that never answers would hold the connection slot, and with it every later
// TCP connection, for ever.
inline constexpr std::chrono::seconds kReplyTimeout{10};

// A connection to the relay with its authentication stream, which stays open and untouched while
// the connection lives. The two are kept and let go together: a stream handle keeps its
// connection (and its UDP socket) alive, so a stream kept anywhere else would outlive it.
struct TunnelConnection {
  quic::Connection connection;
  quic::BiStream auth;
};

struct SlotState {
  std::optional<TunnelConnection> current;
  // Set once the accept loop has shut down: from then on no connection is made, so none can be
  // left behind unclosed.
  bool shut_down = false;
};
using ConnectionSlot = rt::Mutex<SlotState>;

// What became of the latest TCP connection from this program. Its client sees only that
// connection close and would blame the service behind the tunnel; the tunnel knows whether it was
// the tunnel itself that could not carry it, and why. Any thread.
class LatestSession {
 public:
  // Why the tunnel ended the latest connection without carrying it (the error's own message, the
  // API key masked); empty before the first, while it is being set up and once it was carried.
  std::optional<std::string> failure() const;

  // The tunnel's side: a new connection becomes the latest, and how one ended.
  std::uint64_t begin();
  void failed(std::uint64_t session, std::string why);

 private:
  mutable std::mutex mu_;
  std::uint64_t latest_ = 0;
  std::optional<std::string> failure_;
};

// Binds the listener on 127.0.0.1 with a port the system chooses, starts the accept loop as a
// detached task on the caller's executor and returns the listener's address. Makes no QUIC
// connection. The only way to stop the tunnel is the shutdown watch: the listener closes before
// "Tunnel accept loop shutting down" is logged, every session ends (one not yet carrying bytes
// with "Tunnel has shut down") and the connections they hold close with "shutdown". With
// `latest`, every session reports there, before its TCP connection closes, whether it failed.
rt::Task<Result<Tcp::endpoint>> start_tunnel(std::string tunnel_quic_url, std::string api_key,
                                             std::string service_name, rt::WatchReceiver<bool> shutdown,
                                             std::shared_ptr<LatestSession> latest = nullptr);

// One tunnel session: a stream for `stream` on the shared connection, the service request, then
// bytes copied both ways until both directions have ended. Copy errors are not errors of the
// session; they show in its closing log line. The shared connection sends keep-alives while the
// session lasts, so a quiet TCP connection keeps it. A session called here watches no stop; the
// tunnel's own sessions end with the tunnel.
rt::Task<Status> handle_tcp_connection(Tcp::socket stream, Tcp::endpoint peer, std::shared_ptr<ConnectionSlot> slot,
                                       std::string tunnel_quic_url, std::string api_key, std::string service_name);

// The connection in the slot while it is open, else a new authenticated one stored there. The
// slot stays locked throughout, so concurrent callers cause one connect and one authentication.
// The texts are the task's own: it may run after the caller's have gone.
rt::Task<Result<quic::Connection>> ensure_connection(std::shared_ptr<ConnectionSlot> slot, std::string tunnel_quic_url,
                                                     std::string api_key);

// A new connection to the relay, authenticated with `api_key`.
rt::Task<Result<TunnelConnection>> connect_and_auth(std::string tunnel_quic_url, std::string api_key);

// One reply line of the relay; nothing after its line feed is consumed.
rt::Task<Result<std::string>> read_line(quic::RecvStream& stream);

// `text` with every occurrence of the API key masked: a relay may quote the key back in a reply
// that ends up in an error.
std::string mask_key(std::string text, std::string_view api_key);

// The lines the tunnel writes, each ending in a line feed.
std::string auth_line(std::string_view api_key);
std::string service_line(std::string_view service_name);

// Whether the TCP connection from `peer` to `listener` was made by this process: the peer of a
// loopback connection is a socket of this machine, the kernel's socket table names its inode,
// and this process's open files show whether it holds that socket. A peer whose socket is gone
// by now counts as foreign.
bool peer_is_this_process(const Tcp::endpoint& peer, const Tcp::endpoint& listener);

}  // namespace quillon::tunnel_client
