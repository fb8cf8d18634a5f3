#pragma once
// Pieces of the ngtcp2 + GnuTLS plumbing shared by the client and the test server. Not part of the
// public interface: it pulls in the C libraries' headers.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quic::detail {

// QUIC forbids TLS 1.3's middlebox-compatibility records, so that mode is off.
inline constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::size_t kMaxPacket = 1500;
inline constexpr std::size_t kRecvBuffer = 65536;

ngtcp2_tstamp now_ts() noexcept;
void fill_random(std::uint8_t* dest, std::size_t len) noexcept;

// Callbacks that need nothing from the connection's owner.
void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx* rand_ctx);
int new_cid_cb(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data);
// The crypto helper's callbacks every connection installs.
void install_crypto_callbacks(ngtcp2_callbacks& cb, bool client) noexcept;

// A close error as the peer sent it, in words: "closed by peer: ...".
std::string describe_peer_close(const ngtcp2_ccerr& ccerr);
// A QUIC transport error code by its name; CRYPTO_ERROR codes by the TLS alert they carry.
std::string transport_error_name(std::uint64_t code);

// A socket address for ngtcp2_path (which keeps pointers to it).
struct SockAddr {
  ngtcp2_sockaddr_union storage{};
  ngtcp2_socklen len = 0;
  void set(const boost::asio::ip::udp::endpoint& ep) noexcept;
  ngtcp2_addr addr() noexcept { return ngtcp2_addr{&storage.sa, len}; }
};

}  // namespace quic::detail
