/*
 * Drives the connection handshake as a state machine fed one frame at a time. AwaitVersion waits
 * for the gateway's version reply, checks it against the range this client speaks and queues the
 * start request into out; AwaitReady then decodes messages, keeping the managed accounts and
 * becoming Ready on the next valid id. Failed keeps the reason in error_, and both Ready and
 * Failed are final, so later frames, eof or stream errors change nothing.
 */
#include "tws/codec.hpp"

#include <charconv>
#include <string>

namespace tws::wire {

Handshake::State Handshake::fail(std::string message) {
  error_.emplace(std::move(message));
  state_ = State::Failed;
  return state_;
}

Handshake::State Handshake::on_frame(std::span<const std::uint8_t> payload, Bytes& out) {
  if (state_ == State::Failed || state_ == State::Ready) return state_;
  if (state_ == State::AwaitVersion) {
    // Only a frame of exactly two fields (version, time) answers the hello; anything before it is
    // not for us yet.
    FieldReader r(payload);
    std::string_view version, time, extra;
    // A frame with fewer or more than two fields, or a truncated one, is ignored and the state
    // stays AwaitVersion.
    if (!r.next(version) || !r.next(time) || r.next(extra) || r.truncated()) return state_;
    int v = 0;
    auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), v);
    // Trailing characters count as failure too, so a version such as 176x is rejected.
    if (ec != std::errc() || end != version.data() + version.size())
      return fail("bad handshake: the gateway's API version is not a number");
    if (v < 0) return fail("bad handshake: the gateway asked to be reached at another address, which this client does not follow");
    if (v < kMinVersion || v > kMaxVersion)
      return fail("the gateway chose API version " + std::to_string(v) + ", outside the versions this client speaks (" +
                  std::to_string(kMinVersion) + " to " + std::to_string(kMaxVersion) + ")");
    version_ = v;
    start_api(out, client_id_);
    state_ = State::AwaitReady;
    return state_;
  }

  Message m;
  // A truthy result from decode means the frame could not be decoded; it is skipped rather than
  // failing the handshake.
  if (decode(payload, version_, m)) return state_;  // not what readiness waits for; skip it
  if (auto* acc = std::get_if<ManagedAccounts>(&m.body)) {
    // Accounts may arrive in any order relative to the id, or not at all; only the next valid id
    // ends the handshake.
    accounts_ = acc->accounts;
  } else if (auto* id = std::get_if<NextValidId>(&m.body)) {
    next_id_ = id->order_id;
    state_ = State::Ready;
  } else if (auto* err = std::get_if<ErrMsg>(&m.body); err && err->message.code == 326) {
    // The gateway closes the connection right after this; the refusal is the better reason.
    return fail("the gateway refused client id " + std::to_string(client_id_) + " (error 326: " +
                err->message.text + ")");
  }
  return state_;
}

Handshake::State Handshake::on_eof() {
  if (state_ == State::Failed || state_ == State::Ready) return state_;
  return fail("the gateway closed the connection during the handshake (early eof)");
}

Handshake::State Handshake::on_bad_stream(const std::string& why) {
  if (state_ == State::Failed || state_ == State::Ready) return state_;
  return fail("bad handshake: " + why);
}

}  // namespace tws::wire
