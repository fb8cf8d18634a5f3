/*
 * Supplies the helpers that QUIC connection code hands to ngtcp2: a monotonic timestamp, random
 * bytes from GnuTLS, the callback table wiring in ngtcp2's crypto helpers, and readable text for
 * close errors. The text functions feed each other: describe_peer_close turns a peer's close into
 * one sentence and uses transport_error_name for transport codes.
 */
#include "quic/detail/wire.hpp"

#include <gnutls/crypto.h>

#include <chrono>
#include <cstring>

namespace quic::detail {

// Steady-clock time in nanoseconds, so wall-clock changes never move ngtcp2's timers.
ngtcp2_tstamp now_ts() noexcept {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fill_random(std::uint8_t* dest, std::size_t len) noexcept {
  // GnuTLS's generator is already seeded and thread-safe; nothing here needs to be reproducible.
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { fill_random(dest, destlen); }

// Fills a connection ID of exactly the requested length and its stateless reset token with fresh
// random bytes; returning 0 tells ngtcp2 it succeeded.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Only the client gets the initial and Retry hooks, and only the server gets the hook for a
// client's first packet; every other hook is the same for both sides, including randomness and new
// connection IDs.
void install_crypto_callbacks(ngtcp2_callbacks& cb, bool client) noexcept {
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
}

std::string transport_error_name(std::uint64_t code) {
  // Crypto errors carry the TLS alert in the low byte, so masking it off leaves
  // NGTCP2_CRYPTO_ERROR; if GnuTLS has no name for the alert, its number is shown, as in "TLS
  // alert 40".
  if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
    return std::string("the cryptographic handshake failed: ") +
           (alert ? alert : "TLS alert " + std::to_string(code & 0xff));
  }
  // Indexed by the error code itself: code 0 gives NO_ERROR, code 5 gives STREAM_STATE_ERROR, and
  // codes 17 and up fall through to the numeric text.
  static constexpr const char* names[] = {"NO_ERROR",
                                          "INTERNAL_ERROR",
                                          "CONNECTION_REFUSED",
                                          "FLOW_CONTROL_ERROR",
                                          "STREAM_LIMIT_ERROR",
                                          "STREAM_STATE_ERROR",
                                          "FINAL_SIZE_ERROR",
                                          "FRAME_ENCODING_ERROR",
                                          "TRANSPORT_PARAMETER_ERROR",
                                          "CONNECTION_ID_LIMIT_ERROR",
                                          "PROTOCOL_VIOLATION",
                                          "INVALID_TOKEN",
                                          "APPLICATION_ERROR",
                                          "CRYPTO_BUFFER_EXCEEDED",
                                          "KEY_UPDATE_ERROR",
                                          "AEAD_LIMIT_REACHED",
                                          "NO_VIABLE_PATH"};
  if (code < std::size(names)) return names[code];
  return "transport error " + std::to_string(code);
}

std::string describe_peer_close(const ngtcp2_ccerr& cc) {
  // A null reason pointer gives an empty reason, whatever reasonlen says.
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string text = "closed by peer: ";
  switch (cc.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      text += "application error " + std::to_string(cc.error_code);
      break;
    // These two cases return fixed text with neither the prefix nor the peer's reason.
    case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
      return "no QUIC version in common with the peer";
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      return "timed out";
    // Every remaining close type is read as a transport error code.
    default:
      text += transport_error_name(cc.error_code);
      break;
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

void SockAddr::set(const boost::asio::ip::udp::endpoint& ep) noexcept {
  len = static_cast<ngtcp2_socklen>(ep.size());
  std::memcpy(&storage, ep.data(), ep.size());
}

}  // namespace quic::detail
