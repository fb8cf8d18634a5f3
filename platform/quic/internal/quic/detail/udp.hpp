#pragma once
// Batched UDP for the QUIC packet loops (the client's and the test server's). One system call
// carries a whole burst of packets each way: out, runs of equal-sized packets go as one
// segmentation-offload send (UDP_SEGMENT), several of them in one sendmmsg; in, recvmmsg takes
// several datagrams, each of which may be a run of packets the kernel coalesced (UDP_GRO).
// Where the kernel cannot segment, the same packets go one per message of a sendmmsg.
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

// Older C libraries name neither option; the values are the kernel's.
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic::detail {

// The kernel calls behind the batches. Tests stand in for them to make a send stop midway or
// refuse segmentation, which a loopback socket never does by itself.
struct UdpCalls {
  int (*sendmmsg)(int fd, mmsghdr* msgs, unsigned n, int flags);
  int (*recvmmsg)(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout);
};
const UdpCalls& kernel_udp_calls() noexcept;
// The calls every batch uses from now on; nullptr: the kernel's again. For tests.
void set_udp_calls(const UdpCalls* calls) noexcept;

// Packets waiting to go out, in the order they were written, and the sends that take them.
class UdpSender {
 public:
  // Packets one batch holds; the packet loops write at most this many before sending.
  static constexpr std::size_t kCapacity = 64;

  explicit UdpSender(int fd);
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Room for the next packet (kMaxPacket bytes), or nullptr when the batch is full.
  std::uint8_t* buffer() noexcept;
  // The packet just written into buffer(), `len` bytes, for `to`.
  void commit(std::size_t len, const boost::asio::ip::udp::endpoint& to);

  enum class Outcome { sent, blocked, failed };
  // Hands every queued packet to the kernel, in order. `blocked`: the socket buffer is full and
  // what did not go stays queued for the next call (wait for the socket to be writable).
  // `failed`: a send failed for good (in `error`); the packets are dropped.
  Outcome send(boost::system::error_code& error);
  bool pending() const noexcept { return sent_ < packets_.size(); }
  // Drops whatever waits (the connection is closing).
  void clear() noexcept;
  // Whether runs of packets still go out as single segmented sends (false once the kernel
  // refused one).
  bool segmenting() const noexcept { return gso_; }

  // Counters, for tests.
  std::uint64_t packets_sent() const noexcept { return packets_total_; }
  std::uint64_t send_calls() const noexcept { return calls_total_; }

 private:
  struct Packet {
    std::size_t offset;
    std::size_t len;
    boost::asio::ip::udp::endpoint to;
  };
  // One message of the next sendmmsg: packets [first, first + count) of the batch.
  struct Run {
    std::size_t first;
    std::size_t count;
  };
  void plan(std::vector<Run>& runs) const;

  int fd_;
  bool gso_;
  std::vector<std::uint8_t> slab_;
  std::size_t used_ = 0;  // bytes of slab_ taken
  std::vector<Packet> packets_;
  std::size_t sent_ = 0;  // packets_ before this index have been handed to the kernel
  std::uint64_t packets_total_ = 0;
  std::uint64_t calls_total_ = 0;
};

// One received packet: its bytes (inside the receiver's buffers) and who sent it.
struct UdpPacket {
  const std::uint8_t* data;
  std::size_t len;
  const boost::asio::ip::udp::endpoint* from;
};

class UdpReceiver {
 public:
  // Datagrams one read can take; each may hold a coalesced run of packets.
  static constexpr std::size_t kBatch = 8;

  // Asks the kernel to hand over coalesced runs where it can.
  explicit UdpReceiver(int fd);
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  enum class Outcome { received, empty, failed };
  // Reads what has queued up, at most kBatch datagrams, splitting coalesced runs back into their
  // packets (which packets() then holds, in arrival order). `empty`: nothing was waiting.
  Outcome receive(boost::system::error_code& error);
  const std::vector<UdpPacket>& packets() const noexcept { return packets_; }
  bool coalescing() const noexcept { return gro_; }

 private:
  int fd_;
  bool gro_ = false;
  std::vector<std::uint8_t> slab_;
  std::vector<boost::asio::ip::udp::endpoint> from_;
  std::vector<UdpPacket> packets_;
};

}  // namespace quic::detail
