#include "quic/detail/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quic/detail/wire.hpp"

namespace quic::detail {
namespace {

int kernel_sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) { return ::sendmmsg(fd, msgs, n, flags); }
int kernel_recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) {
  return ::recvmmsg(fd, msgs, n, flags, timeout);
}

constexpr UdpCalls kKernel{&kernel_sendmmsg, &kernel_recvmmsg};
std::atomic<const UdpCalls*> g_calls{&kKernel};

const UdpCalls& calls() noexcept { return *g_calls.load(std::memory_order_acquire); }

// What one segmented send may carry: the kernel takes at most 64 segments (older kernels) and a
// datagram's length field bounds the whole run.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxRunBytes = 65000;

bool would_block(int e) noexcept { return e == EAGAIN || e == EWOULDBLOCK; }

// The kernel refuses to segment: no offload on the route (EIO), a socket or size it cannot
// segment (EINVAL, EMSGSIZE), or no support at all.
bool segmentation_refused(int e) noexcept {
  return e == EIO || e == EINVAL || e == EMSGSIZE || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

}  // namespace

const UdpCalls& kernel_udp_calls() noexcept { return kKernel; }

void set_udp_calls(const UdpCalls* c) noexcept { g_calls.store(c ? c : &kKernel, std::memory_order_release); }

// ---- sending -------------------------------------------------------------------------------

UdpSender::UdpSender(int fd) : fd_(fd), slab_(kCapacity * kMaxPacket) {
  packets_.reserve(kCapacity);
  // Whether the kernel knows the option at all; whether it can segment on this route shows at
  // the first segmented send.
  int size = 0;
  socklen_t len = sizeof size;
  gso_ = ::getsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &size, &len) == 0;
}

std::uint8_t* UdpSender::buffer() noexcept {
  if (packets_.size() >= kCapacity || used_ + kMaxPacket > slab_.size()) return nullptr;
  return slab_.data() + used_;
}

void UdpSender::commit(std::size_t len, const boost::asio::ip::udp::endpoint& to) {
  packets_.push_back(Packet{used_, len, to});
  used_ += len;
}

void UdpSender::clear() noexcept {
  packets_.clear();
  used_ = 0;
  sent_ = 0;
}

void UdpSender::plan(std::vector<Run>& runs) const {
  runs.clear();
  for (std::size_t i = sent_; i < packets_.size();) {
    const Packet& head = packets_[i];
    std::size_t count = 1, bytes = head.len;
    // A run is packets of one size to one peer, the last of which may be shorter.
    while (gso_ && i + count < packets_.size() && count < kMaxSegments) {
      const Packet& next = packets_[i + count];
      if (next.to != head.to || next.len > head.len || bytes + next.len > kMaxRunBytes) break;
      ++count;
      bytes += next.len;
      if (next.len < head.len) break;
    }
    runs.push_back(Run{i, count});
    i += count;
  }
}

UdpSender::Outcome UdpSender::send(boost::system::error_code& error) {
  std::vector<Run> runs;
  runs.reserve(kCapacity);
  mmsghdr msgs[kCapacity];
  iovec iovs[kCapacity];
  alignas(cmsghdr) char control[kCapacity][CMSG_SPACE(sizeof(std::uint16_t))];
  while (pending()) {
    plan(runs);
    std::memset(msgs, 0, sizeof(mmsghdr) * runs.size());
    for (std::size_t m = 0; m < runs.size(); ++m) {
      const Run& run = runs[m];
      const Packet& head = packets_[run.first];
      const Packet& last = packets_[run.first + run.count - 1];
      iovs[m] = iovec{slab_.data() + head.offset, last.offset + last.len - head.offset};
      msghdr& h = msgs[m].msg_hdr;
      h.msg_name = const_cast<void*>(static_cast<const void*>(head.to.data()));
      h.msg_namelen = static_cast<socklen_t>(head.to.size());
      h.msg_iov = &iovs[m];
      h.msg_iovlen = 1;
      if (run.count > 1) {
        h.msg_control = control[m];
        h.msg_controllen = sizeof control[m];
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(head.len);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
    }
    ++calls_total_;
    const int n = calls().sendmmsg(fd_, msgs, static_cast<unsigned>(runs.size()), 0);
    if (n > 0) {
      for (int m = 0; m < n; ++m) {
        sent_ += runs[static_cast<std::size_t>(m)].count;
        packets_total_ += runs[static_cast<std::size_t>(m)].count;
      }
      continue;
    }
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (would_block(e)) return Outcome::blocked;
    if (gso_ && runs.front().count > 1 && segmentation_refused(e)) {
      // Not on this route or socket: the same packets go one per message from now on.
      gso_ = false;
      continue;
    }
    if (e == ENOBUFS) {
      // Dropped on the way out, as the network might drop it; QUIC recovers the packets.
      sent_ += runs.front().count;
      continue;
    }
    error = boost::system::error_code(e, boost::system::system_category());
    clear();
    return Outcome::failed;
  }
  clear();
  return Outcome::sent;
}

// ---- receiving -----------------------------------------------------------------------------

UdpReceiver::UdpReceiver(int fd) : fd_(fd), slab_(kBatch * kRecvBuffer), from_(kBatch) {
  int on = 1;
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  packets_.reserve(kBatch * 8);
}

UdpReceiver::Outcome UdpReceiver::receive(boost::system::error_code& error) {
  packets_.clear();
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage names[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int)) * 2];
  std::memset(msgs, 0, sizeof msgs);
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = iovec{slab_.data() + i * kRecvBuffer, kRecvBuffer};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof names[i];
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    n = calls().recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (would_block(errno)) return Outcome::empty;
    error = boost::system::error_code(errno, boost::system::system_category());
    return Outcome::failed;
  }
  if (n == 0) return Outcome::empty;
  for (int i = 0; i < n; ++i) {
    msghdr& h = msgs[i].msg_hdr;
    const std::size_t len = msgs[i].msg_len;
    // Cut short by the buffer: not a packet anyone could decrypt.
    if ((h.msg_flags & MSG_TRUNC) || len == 0) continue;
    std::size_t segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    auto& from = from_[static_cast<std::size_t>(i)];
    if (h.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &names[i], h.msg_namelen);
    from.resize(h.msg_namelen);
    const std::uint8_t* base = slab_.data() + static_cast<std::size_t>(i) * kRecvBuffer;
    for (std::size_t off = 0; off < len; off += segment)
      packets_.push_back(UdpPacket{base + off, std::min(segment, len - off), &from});
  }
  return packets_.empty() ? Outcome::empty : Outcome::received;
}

}  // namespace quic::detail
