// Batched UDP under the QUIC packet loops: runs of packets segmented by the kernel and split again
// on the way in, a send the socket buffer stops midway, and a socket that cannot segment. First on
// bare loopback sockets, then under real handshakes with the fake relay (which batches as well).
#include "quic/detail/udp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quic/detail/wire.hpp"
#include "quic/quic.hpp"
#include "quic_relay/quic_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = quic::detail;
using namespace std::chrono_literals;
using asio::ip::udp;
using quic::Task;

// ---- stand-ins for the kernel calls ---------------------------------------------------------

// The segment size a message asks the kernel for, 0 when it is one packet.
std::size_t segment_of(const msghdr& h) {
  if (!h.msg_control) return 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm))
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_SEGMENT) {
      std::uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      return size;
    }
  return 0;
}

std::vector<std::uint8_t> first_packet(const msghdr& h) {
  const auto* base = static_cast<const std::uint8_t*>(h.msg_iov[0].iov_base);
  const std::size_t len = h.msg_iov[0].iov_len;
  const std::size_t seg = segment_of(h);
  return std::vector<std::uint8_t>(base, base + (seg && seg < len ? seg : len));
}

// What the stand-ins saw and did, for every socket of the process (the client's and the relay's).
struct Kernel {
  enum class Mode { plain, stalls, no_segmentation };
  std::atomic<Mode> mode{Mode::plain};
  std::mutex mu;
  std::map<int, std::vector<std::uint8_t>> refused;  // per socket: the first packet a send did not take
  std::set<int> unsegmenting;                         // sockets the kernel has been told cannot segment
  std::set<int> refused_sockets;                      // sockets whose segmented send was refused
  std::uint64_t calls = 0;
  std::uint64_t blocked = 0, partial = 0, out_of_order = 0;
  std::uint64_t segmented = 0, segmented_after_refusal = 0, refusals = 0;
  std::uint64_t coalesced_reads = 0;

  // The send after one that stopped short must start where it stopped: nothing dropped, nothing
  // sent ahead of it.
  void check_order(int fd, const mmsghdr* msgs) {
    auto it = refused.find(fd);
    if (it == refused.end()) return;
    if (first_packet(msgs[0].msg_hdr) != it->second) ++out_of_order;
    refused.erase(it);
  }

  int send(int fd, mmsghdr* msgs, unsigned n, int flags) {
    std::unique_lock lock(mu);
    check_order(fd, msgs);
    const std::uint64_t call = ++calls;
    for (unsigned i = 0; i < n; ++i)
      if (segment_of(msgs[i].msg_hdr) > 0) {
        ++segmented;
        if (refused_sockets.count(fd)) ++segmented_after_refusal;
      }
    switch (mode.load()) {
      case Mode::plain:
        break;
      case Mode::stalls:
        // Every third call finds the socket buffer full; every third after it takes half.
        if (call % 3 == 1) {
          ++blocked;
          refused[fd] = first_packet(msgs[0].msg_hdr);
          errno = EAGAIN;
          return -1;
        }
        if (call % 3 == 2 && n > 1) {
          const unsigned take = n / 2;
          lock.unlock();
          const int sent = detail::kernel_udp_calls().sendmmsg(fd, msgs, take, flags);
          lock.lock();
          if (sent > 0) {
            ++partial;
            refused[fd] = first_packet(msgs[sent].msg_hdr);
          }
          return sent;
        }
        break;
      case Mode::no_segmentation:
        // A route without checksum offload: the real kernel refuses to segment on this socket.
        if (unsegmenting.insert(fd).second) {
          int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
        }
        break;
    }
    lock.unlock();
    const int sent = detail::kernel_udp_calls().sendmmsg(fd, msgs, n, flags);
    const int e = errno;
    lock.lock();
    if (sent >= 0 && static_cast<unsigned>(sent) < n) refused[fd] = first_packet(msgs[sent].msg_hdr);
    if (sent < 0 && e == EINVAL && segment_of(msgs[0].msg_hdr) > 0) {
      ++refusals;
      refused_sockets.insert(fd);
      refused[fd] = first_packet(msgs[0].msg_hdr);
    }
    errno = e;
    return sent;
  }

  int receive(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) {
    const int got = detail::kernel_udp_calls().recvmmsg(fd, msgs, n, flags, timeout);
    const int e = errno;
    std::lock_guard lock(mu);
    for (int i = 0; i < got; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm))
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0 && static_cast<unsigned>(size) < msgs[i].msg_len) ++coalesced_reads;
        }
    }
    errno = e;
    return got;
  }
};

Kernel* g_kernel = nullptr;
int stand_in_send(int fd, mmsghdr* msgs, unsigned n, int flags) { return g_kernel->send(fd, msgs, n, flags); }
int stand_in_receive(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) {
  return g_kernel->receive(fd, msgs, n, flags, timeout);
}
const detail::UdpCalls kStandIns{&stand_in_send, &stand_in_receive};

// Installs the stand-ins for the sockets made while it lives.
struct StandInKernel : ::testing::Test {
  StandInKernel() {
    g_kernel = &kernel;
    detail::set_udp_calls(&kStandIns);
  }
  ~StandInKernel() override {
    detail::set_udp_calls(nullptr);
    g_kernel = nullptr;
  }
  Kernel kernel;
};

// ---- bare sockets ---------------------------------------------------------------------------

struct Socket {
  explicit Socket(bool bind_it = true) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind_it) ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Socket() { ::close(fd); }
  udp::endpoint endpoint() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return udp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
  }
  int fd;
};

// Packets of these sizes, each filled with its own index.
std::vector<std::vector<std::uint8_t>> packets_of(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
  return out;
}

void queue(detail::UdpSender& tx, const std::vector<std::vector<std::uint8_t>>& packets, const udp::endpoint& to) {
  for (const auto& p : packets) {
    std::uint8_t* buf = tx.buffer();
    ASSERT_NE(buf, nullptr);
    std::memcpy(buf, p.data(), p.size());
    tx.commit(p.size(), to);
  }
}

// Everything the receiver gets, packet by packet; `reads`, when given, gets how many packets each
// read that brought any held.
std::vector<std::vector<std::uint8_t>> drain(detail::UdpReceiver& rx, std::size_t expected,
                                             std::vector<std::size_t>* reads = nullptr) {
  std::vector<std::vector<std::uint8_t>> got;
  for (int spins = 0; got.size() < expected && spins < 5000; ++spins) {
    boost::system::error_code ec;
    const auto outcome = rx.receive(ec);
    EXPECT_NE(outcome, detail::UdpReceiver::Outcome::failed) << ec.message();
    if (outcome == detail::UdpReceiver::Outcome::empty) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (const auto& p : rx.packets()) got.emplace_back(p.data, p.data + p.len);
    if (reads) reads->push_back(rx.packets().size());
  }
  return got;
}

// Runs of equal packets go out as single segmented sends, all in one call; a shorter packet ends
// its run, a longer one starts the next. The receiver gets each run whole and splits it.
TEST(UdpBatch, RunsGoOutSegmentedInOneCallAndComeBackSplit) {
  Socket from, to;
  detail::UdpSender tx(from.fd);
  detail::UdpReceiver rx(to.fd);
  ASSERT_TRUE(tx.segmenting()) << "this kernel has no UDP segmentation";
  ASSERT_TRUE(rx.coalescing()) << "this kernel does not coalesce UDP";
  // Runs: twelve of 1000 and one of 200; 1400, 1400 and 80; 900 alone.
  std::vector<std::size_t> sizes(12, 1000);
  sizes.insert(sizes.end(), {200, 1400, 1400, 80, 900});
  const auto packets = packets_of(sizes);
  queue(tx, packets, to.endpoint());
  boost::system::error_code ec;
  ASSERT_EQ(tx.send(ec), detail::UdpSender::Outcome::sent) << ec.message();
  EXPECT_EQ(tx.send_calls(), 1u);
  EXPECT_EQ(tx.packets_sent(), sizes.size());
  EXPECT_FALSE(tx.pending());
  std::vector<std::size_t> reads;
  EXPECT_EQ(drain(rx, sizes.size(), &reads), packets);
  // The first run arrives as one datagram: one read brings all thirteen of its packets, more than
  // the datagrams a read can take.
  ASSERT_FALSE(reads.empty());
  EXPECT_GE(reads.front(), 13u);
  EXPECT_GT(reads.front(), detail::UdpReceiver::kBatch);
}

// A batch fills at its capacity and takes more once sent.
TEST(UdpBatch, AFullBatchTakesNoMoreUntilSent) {
  Socket from, to;
  detail::UdpSender tx(from.fd);
  detail::UdpReceiver rx(to.fd);
  const auto packets = packets_of(std::vector<std::size_t>(detail::UdpSender::kCapacity, 1000));
  queue(tx, packets, to.endpoint());
  EXPECT_EQ(tx.buffer(), nullptr);
  boost::system::error_code ec;
  ASSERT_EQ(tx.send(ec), detail::UdpSender::Outcome::sent) << ec.message();
  EXPECT_NE(tx.buffer(), nullptr);
  EXPECT_EQ(drain(rx, packets.size()), packets);
}

TEST_F(StandInKernel, ASendStoppedMidwayKeepsTheRestInOrderForTheNext) {
  kernel.mode = Kernel::Mode::stalls;
  Socket from, to, other;
  detail::UdpSender tx(from.fd);
  detail::UdpReceiver rx(to.fd);
  detail::UdpReceiver rx_other(other.fd);
  // Two peers alternating: every packet its own message, so the half-taken call stops mid-batch.
  const auto packets = packets_of(std::vector<std::size_t>(12, 700));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::uint8_t* buf = tx.buffer();
    std::memcpy(buf, packets[i].data(), packets[i].size());
    tx.commit(packets[i].size(), i % 2 ? other.endpoint() : to.endpoint());
  }
  boost::system::error_code ec;
  EXPECT_EQ(tx.send(ec), detail::UdpSender::Outcome::blocked);
  EXPECT_TRUE(tx.pending());
  EXPECT_EQ(tx.packets_sent(), 0u);
  // The next call takes half, the one after it the rest.
  EXPECT_EQ(tx.send(ec), detail::UdpSender::Outcome::sent) << ec.message();
  EXPECT_FALSE(tx.pending());
  EXPECT_EQ(tx.packets_sent(), packets.size());
  std::vector<std::vector<std::uint8_t>> even, odd;
  for (std::size_t i = 0; i < packets.size(); ++i) (i % 2 ? odd : even).push_back(packets[i]);
  EXPECT_EQ(drain(rx, even.size()), even);
  EXPECT_EQ(drain(rx_other, odd.size()), odd);
  std::lock_guard lock(kernel.mu);
  EXPECT_EQ(kernel.partial, 1u);
  EXPECT_EQ(kernel.out_of_order, 0u);
}

TEST_F(StandInKernel, ASocketThatCannotSegmentSendsThePacketsOneByOne) {
  kernel.mode = Kernel::Mode::no_segmentation;
  Socket from, to;
  detail::UdpSender tx(from.fd);
  detail::UdpReceiver rx(to.fd);
  const auto packets = packets_of({1200, 1200, 1200, 500, 1200});
  queue(tx, packets, to.endpoint());
  boost::system::error_code ec;
  ASSERT_EQ(tx.send(ec), detail::UdpSender::Outcome::sent) << ec.message();
  EXPECT_FALSE(tx.segmenting());
  EXPECT_EQ(drain(rx, packets.size()), packets);
  // And stays so: the next batch goes unsegmented at once.
  queue(tx, packets, to.endpoint());
  ASSERT_EQ(tx.send(ec), detail::UdpSender::Outcome::sent) << ec.message();
  EXPECT_EQ(drain(rx, packets.size()), packets);
  std::lock_guard lock(kernel.mu);
  EXPECT_EQ(kernel.refusals, 1u);
  EXPECT_EQ(kernel.segmented_after_refusal, 0u);
}

// ---- real handshakes ------------------------------------------------------------------------

class BatchedConnection : public StandInKernel {
 protected:
  ~BatchedConnection() override { pool_.join(); }

  // Owned by the exchange's task too, so that a test that gives up on it frees nothing under it.
  struct State {
    quic_relay::QuicRelay relay;
    std::vector<std::string> lines;
    std::vector<std::vector<std::uint8_t>> payloads;
  };

  // Upload: `lines` control lines of about 1 kB each, which the relay records in order. Download:
  // `records` framed records of 16 kB each, read back in order. Both at once on one connection.
  void exchange(std::size_t lines, std::size_t records) {
    auto state = std::make_shared<State>();
    for (std::size_t i = 0; i < lines; ++i)
      state->lines.push_back("{\"action\":\"note\",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(1000, static_cast<char>('a' + i % 26)) + "\"}");
    for (std::size_t i = 0; i < records; ++i) {
      std::vector<std::uint8_t> p(16 * 1024);
      for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i * 7 + k);
      state->payloads.push_back(std::move(p));
    }
    auto done = asio::co_spawn(asio::make_strand(pool_), run_exchange(state, pool_.get_executor()), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the exchange did not finish";
    done.get();
    ASSERT_TRUE(state->relay.wait_for_lines(state->lines.size(), 30s));
    EXPECT_EQ(state->relay.lines(), state->lines);
  }

  static Task<void> run_exchange(std::shared_ptr<State> state, asio::thread_pool::executor_type executor) {
    const auto& payloads = state->payloads;
    auto config = quic::ClientConfig::create("zenthra-l2");
    auto endpoint = quic::Endpoint::bind(executor, {asio::ip::address_v4::any(), 0});
    if (!config || !endpoint) {
      ADD_FAILURE() << "no endpoint";
      co_return;
    }
    auto conn =
        co_await endpoint->connect(*config, {asio::ip::address_v4::loopback(), state->relay.port()}, "localhost");
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    auto stream = co_await conn->open_bi();
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      co_return;
    }
    std::vector<quic_relay::Record> out;
    for (const auto& p : payloads) out.push_back(quic_relay::Record::stream(quic_relay::framed(p)));
    state->relay.send(std::move(out));
    std::string all;
    for (const auto& line : state->lines) all += line + "\n";
    auto written = co_await stream->send.write_all(all);
    EXPECT_TRUE(written.ok()) << written.error().message();
    std::size_t got = 0;
    while (got < payloads.size()) {
      co_await conn->ready();
      if (auto reason = conn->close_reason()) {
        ADD_FAILURE() << "connection ended: " << reason->message();
        co_return;
      }
      std::vector<quic::FramedRecord> batch = co_await conn->take_framed(1 << 20, 64);
      for (auto& r : batch) {
        if (got >= payloads.size()) {
          ADD_FAILURE() << "more records than were sent";
          co_return;
        }
        EXPECT_EQ(r.kind, quic::FramedRecord::Kind::record);
        EXPECT_TRUE(r.bytes == payloads[got]) << "record " << got;
        ++got;
      }
    }
    EXPECT_FALSE(conn->close_reason().has_value());
  }

  asio::thread_pool pool_{2};
};

// 2 MB up and 8 MB down while sends keep stopping short: every packet ngtcp2 wrote still goes
// out, in the order written, on both sides.
TEST_F(BatchedConnection, SendsStoppedByAFullSocketBufferLoseAndReorderNothing) {
  kernel.mode = Kernel::Mode::stalls;
  exchange(2000, 512);
  std::lock_guard lock(kernel.mu);
  EXPECT_GT(kernel.blocked, 10u);
  EXPECT_GT(kernel.partial, 10u);
  EXPECT_EQ(kernel.out_of_order, 0u);
}

// Both ends on sockets the kernel cannot segment on: each falls back after its first refusal
// and the connection carries everything.
TEST_F(BatchedConnection, ARefusedSegmentationFallsBackToOnePacketPerMessage) {
  kernel.mode = Kernel::Mode::no_segmentation;
  exchange(500, 128);
  std::lock_guard lock(kernel.mu);
  EXPECT_GE(kernel.refusals, 1u);
  EXPECT_LE(kernel.refusals, 2u) << "once per socket, client and relay";
  EXPECT_EQ(kernel.segmented_after_refusal, 0u);
  EXPECT_EQ(kernel.out_of_order, 0u);
}

// A bulk download arrives as coalesced runs, which are split back into their packets.
TEST_F(BatchedConnection, CoalescedRunsAreSplitIntoTheirPackets) {
  exchange(100, 512);
  std::lock_guard lock(kernel.mu);
  EXPECT_GT(kernel.segmented, 0u);
  EXPECT_GT(kernel.coalesced_reads, 0u);
}

}  // namespace
