/*
 * Splits the incoming byte stream into length-prefixed frames. FrameBuffer keeps one growable byte
 * array with a read index begin_ and a write index end_: the reader asks prepare for room, reads
 * into it and publishes the bytes with commit, and next hands back one payload at a time as a view
 * into that array. A bad length is stored as a sticky error, so every later next returns Bad.
 */
#include "tws/codec.hpp"

#include <cstring>
#include <string>

namespace tws::wire {

// A payload returned by next points into buf_ and stays valid only until the next prepare, which
// may move or reallocate the bytes.
std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buf_.size() - end_ < n) {
    // Move the unread tail to the front rather than growing: the buffer stays at the size of the
    // largest frame plus one read.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return {buf_.data() + end_, n};
}

void FrameBuffer::commit(std::size_t n) { end_ += n; }

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

FrameBuffer::Status FrameBuffer::next(std::span<const std::uint8_t>& payload) {
  if (!error_.empty()) return Status::Bad;
  const std::size_t have = end_ - begin_;
  if (have < 4) return Status::NeedMore;
  const std::uint8_t* h = buf_.data() + begin_;
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (len == 0) {
    error_ = "the gateway sent a frame of length 0";
    return Status::Bad;
  }
  if (len > kMaxFrameLength) {
    error_ = "the gateway sent a frame of " + std::to_string(len) + " bytes, more than the 4 MiB allowed";
    return Status::Bad;
  }
  // The header stays unconsumed until the whole payload is present, so the next call reads the
  // same length again.
  if (have - 4 < len) return Status::NeedMore;
  payload = {h + 4, len};
  begin_ += 4 + len;
  return Status::Frame;
}

FieldReader::FieldReader(std::span<const std::uint8_t> payload) noexcept
    : p_(reinterpret_cast<const char*>(payload.data())), end_(p_ + payload.size()) {}

}  // namespace tws::wire
