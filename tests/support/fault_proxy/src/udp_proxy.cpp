#include "fault_proxy/udp_proxy.hpp"

#include "endpoint_text.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

namespace fault_proxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kMaxDatagram = 65536;
}

struct Flow {
  explicit Flow(asio::io_context& io) : upstream(io) {}
  udp::endpoint client;
  udp::socket upstream;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kMaxDatagram);
};

struct Pending {
  TimePoint at;
  std::uint64_t order = 0;  // equal times leave in arrival order
  std::shared_ptr<Flow> flow;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct UdpFaultProxy::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(UdpProxyOptions o)
      : options(std::move(o)),
        socket(io),
        work(asio::make_work_guard(io)),
        timers{asio::steady_timer(io), asio::steady_timer(io)},
        schedule(options.seed, options.faults) {}

  UdpProxyOptions options;
  asio::io_context io;
  udp::socket socket;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  udp::endpoint local;
  udp::endpoint server;
  udp::endpoint sender;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kMaxDatagram);
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  std::array<std::priority_queue<Pending, std::vector<Pending>, std::greater<>>, 2> queues;
  std::array<asio::steady_timer, 2> timers;
  std::array<TimePoint, 2> armed{TimePoint::max(), TimePoint::max()};
  std::uint64_t order = 0;

  // Read by the test's thread.
  mutable std::mutex mu;
  UdpFaultSchedule schedule;
  std::array<std::optional<TimePoint>, 2> last;
  std::vector<TimePoint> starts;
  std::size_t peak = 0;

  void start() {
    local = udp::endpoint(asio::ip::make_address(options.listen_host), 0);
    socket.open(local.protocol());
    socket.bind(local);
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    local = socket.local_endpoint();
    server = udp::endpoint(asio::ip::make_address(options.server_host), options.server_port);
    receive_from_clients();
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      socket.close(ec);
      for (auto& [ep, f] : flows) f->upstream.close(ec);
      for (auto& t : timers) t.cancel();
      work.reset();
    });
    if (thread.joinable()) thread.join();
  }

  void receive_from_clients() {
    socket.async_receive_from(asio::buffer(buf), sender, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      if (!ec) {
        auto flow = flow_for(sender);
        if (flow) on_datagram(Direction::ToServer, flow, buf.data(), n);
      }
      receive_from_clients();
    });
  }

  std::shared_ptr<Flow> flow_for(const udp::endpoint& client) {
    if (auto it = flows.find(client); it != flows.end()) return it->second;
    auto flow = std::make_shared<Flow>(io);
    flow->client = client;
    boost::system::error_code ec;
    flow->upstream.open(server.protocol(), ec);
    if (!ec) flow->upstream.bind(udp::endpoint(local.address(), 0), ec);
    if (!ec) flow->upstream.connect(server, ec);
    if (ec) return nullptr;
    flow->upstream.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    flows.emplace(client, flow);
    {
      std::lock_guard lock(mu);
      starts.push_back(Clock::now());
    }
    receive_from_server(flow);
    return flow;
  }

  void receive_from_server(std::shared_ptr<Flow> flow) {
    Flow& f = *flow;
    f.upstream.async_receive(asio::buffer(f.buf),
                             [this, flow = std::move(flow)](const boost::system::error_code& ec, std::size_t n) {
                               if (ec == asio::error::operation_aborted || !flow->upstream.is_open()) return;
                               // An ICMP "port unreachable" from a server that has gone shows up here; the
                               // flow stays, as a NAT mapping would.
                               if (!ec) on_datagram(Direction::ToClient, flow, flow->buf.data(), n);
                               receive_from_server(flow);
                             });
  }

  void on_datagram(Direction d, const std::shared_ptr<Flow>& flow, const std::uint8_t* data, std::size_t n) {
    const auto i = static_cast<std::size_t>(d);
    Decision decision;
    {
      std::lock_guard lock(mu);
      decision = schedule.on_datagram(d, Clock::now());
    }
    if (decision.copies == 0) return;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + n);
    for (int c = 0; c < decision.copies; ++c) {
      if (queues[i].size() >= options.queue_limit) {
        std::lock_guard lock(mu);
        schedule.count_overflow(d);
        continue;
      }
      queues[i].push(Pending{decision.at[static_cast<std::size_t>(c)], order++, flow, bytes});
    }
    {
      std::lock_guard lock(mu);
      peak = std::max(peak, queues[i].size());
    }
    arm(d);
  }

  void arm(Direction d) {
    const auto i = static_cast<std::size_t>(d);
    if (queues[i].empty()) return;
    const TimePoint next = queues[i].top().at;
    if (next >= armed[i]) return;
    armed[i] = next;
    timers[i].expires_at(next);
    timers[i].async_wait([this, d](const boost::system::error_code& ec) {
      if (ec) return;
      armed[static_cast<std::size_t>(d)] = TimePoint::max();
      release(d);
    });
  }

  void release(Direction d) {
    const auto i = static_cast<std::size_t>(d);
    const TimePoint now = Clock::now();
    while (!queues[i].empty() && queues[i].top().at <= now) {
      Pending p = queues[i].top();
      queues[i].pop();
      std::lock_guard lock(mu);
      if (schedule.dead_at(now)) {
        schedule.count_dead_in_flight(d);
        continue;
      }
      boost::system::error_code ec;
      if (d == Direction::ToServer)
        p.flow->upstream.send(asio::buffer(*p.bytes), 0, ec);
      else
        socket.send_to(asio::buffer(*p.bytes), p.flow->client, 0, ec);
      if (ec) continue;  // a full socket buffer loses it, as a real path would
      schedule.count_delivered(d);
      last[i] = now;
    }
    arm(d);
  }
};

UdpFaultProxy::UdpFaultProxy(UdpProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

UdpFaultProxy::~UdpFaultProxy() { impl_->stop(); }

std::uint16_t UdpFaultProxy::port() const { return impl_->local.port(); }

std::string UdpFaultProxy::address() const { return detail::endpoint_text(impl_->local.address(), port()); }

void UdpFaultProxy::set_faults(const UdpFaults& faults) {
  std::lock_guard lock(impl_->mu);
  impl_->schedule.set_faults(faults);
}

TimePoint UdpFaultProxy::kill_path(std::optional<Duration> length) {
  std::lock_guard lock(impl_->mu);
  const TimePoint now = Clock::now();
  impl_->schedule.kill(now, length ? std::optional<TimePoint>(now + *length) : std::nullopt);
  return now;
}

void UdpFaultProxy::revive_path() {
  std::lock_guard lock(impl_->mu);
  impl_->schedule.revive();
}

Counts UdpFaultProxy::counts(Direction direction) const {
  std::lock_guard lock(impl_->mu);
  return impl_->schedule.counts(direction);
}

std::optional<TimePoint> UdpFaultProxy::last_delivered(Direction direction) const {
  std::lock_guard lock(impl_->mu);
  return impl_->last[static_cast<std::size_t>(direction)];
}

std::vector<TimePoint> UdpFaultProxy::flow_starts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->starts;
}

std::size_t UdpFaultProxy::peak_queued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

}  // namespace fault_proxy
