// The public handles: each operation hops onto the connection's strand, does its work there and
// resumes the caller on its own executor.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core.hpp"

namespace quic {

namespace asio = boost::asio;
using detail::Core;
using detail::StreamState;
using quic::FramedRecord;

namespace {

template <class T>
struct task_value;
template <class T>
struct task_value<Task<T>> {
  using type = T;
};

// A cancellation of the caller, carried over to the strand. Boost 1.81's co_spawn carries it with a
// plain pointer into the caller's cancellation slot, and that slot is freed the moment the
// operation completes: a cancellation that crosses a completion (a task aborted as the program
// exits, a race lost just as bytes arrive) then lands on freed memory. This signal is owned by
// everything that may still reach it (the caller's frame, its slot, each cancellation on its way)
// and is only emitted on the strand, where the operation it cancels runs.
struct ToStrand {
  std::shared_ptr<asio::cancellation_signal> signal;
  detail::Strand strand;
  void operator()(asio::cancellation_type_t type) const {
    asio::post(strand, [signal = signal, type] { signal->emit(type); });
  }
};

// Runs `f` (a coroutine) on the connection's strand and resumes the caller on its own executor.
// The hop goes through std::optional because co_spawn wants a default-constructible result.
// Callers name their lambda before awaiting: GCC 12 destroys a capturing lambda twice when it is
// built inside a co_await expression.
template <class F, class R = typename task_value<std::invoke_result_t<F&>>::type>
Task<R> on_strand(const std::shared_ptr<Core>& core, F f) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) caller.slot().template emplace<ToStrand>(ToStrand{signal, core->strand_});
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(core->strand_, std::move(f), std::move(token));
  } else {
    auto wrapped = [f = std::move(f)]() mutable -> Task<std::optional<R>> { co_return co_await f(); };
    std::optional<R> out = co_await asio::co_spawn(core->strand_, std::move(wrapped), std::move(token));
    co_return std::move(*out);
  }
}

Error closed_error(const Core& core) { return Error(core.close_error().value_or("connection closed")); }

// Why a read cannot go on, if it cannot: reset, or the connection gone with nothing left to read.
std::optional<Error> read_blocker(const Core& core, const StreamState& s) {
  if (s.rx_reset) return Error("stream reset by peer: error code " + std::to_string(*s.rx_reset));
  if (s.rx_avail() == 0 && !s.rx_fin && !core.usable()) return closed_error(core);
  return std::nullopt;
}

}  // namespace

std::string Address::to_string() const {
  const std::string host = ip.to_string();
  return (ip.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// ---- ClientConfig --------------------------------------------------------------------------

Result<ClientConfig> ClientConfig::create(std::string alpn, std::chrono::milliseconds handshake_timeout) {
  if (alpn.empty() || alpn.size() > 255) return Error("ALPN id must be 1 to 255 bytes");
  if (handshake_timeout <= std::chrono::milliseconds::zero()) return Error("handshake timeout must be positive");
  auto impl = std::make_shared<detail::ConfigImpl>();
  impl->alpn = std::move(alpn);
  impl->handshake_timeout = static_cast<ngtcp2_duration>(handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  if (int rv = gnutls_certificate_allocate_credentials(&impl->cred); rv != 0) {
    impl->cred = nullptr;
    return Error(std::string("TLS credentials: ") + gnutls_strerror(rv));
  }
  // GnuTLS's system trust does not look at SSL_CERT_FILE, so honour it here as OpenSSL would.
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) {
    int rv = gnutls_certificate_set_x509_trust_file(impl->cred, file, GNUTLS_X509_FMT_PEM);
    if (rv < 0)
      return Error(std::string("could not load trusted certificates from ") + file + ": " + gnutls_strerror(rv));
    if (rv == 0) return Error(std::string("no certificates in ") + file);
  } else {
    int rv = gnutls_certificate_set_x509_system_trust(impl->cred);
    if (rv < 0) return Error(std::string("could not load the system's trusted certificates: ") + gnutls_strerror(rv));
  }
  ClientConfig config;
  config.impl_ = std::move(impl);
  return config;
}

// ---- Endpoint ------------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(Executor executor, const Address& local) {
  auto impl = std::make_shared<detail::EndpointImpl>(asio::make_strand(executor));
  asio::ip::udp::socket socket(impl->strand);
  boost::system::error_code ec;
  socket.open(local.ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(local.ip, local.port), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Error("could not bind " + local.to_string() + ": " + ec.message());
  // A larger receive buffer rides out bursts of datagrams; the system may cap it, which is fine.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  const auto bound = socket.local_endpoint(ec);
  impl->local = ec ? local : Address{bound.address(), bound.port()};
  impl->socket.emplace(std::move(socket));
  Endpoint endpoint;
  endpoint.impl_ = std::move(impl);
  return endpoint;
}

Address Endpoint::local_address() const { return impl_ ? impl_->local : Address{}; }

Task<Result<Connection>> Endpoint::connect(const ClientConfig& config, const Address& remote, std::string server_name) {
  auto impl = impl_;
  if (!impl || !impl->socket) co_return Error("the endpoint already carries a connection");
  if (!config.impl_) co_return Error("no TLS configuration");
  if (remote.ip.is_v4() != impl->local.ip.is_v4())
    co_return Error("invalid remote address: " + remote.to_string() + " cannot be reached from " +
                    impl->local.to_string());
  auto core =
      std::make_shared<Core>(impl->strand, std::move(*impl->socket), config.impl_, remote, std::move(server_name));
  impl->socket.reset();
  auto handle = std::make_shared<detail::Handle>(core);
  auto op = [core, handle]() -> Task<Result<Connection>> {
    if (auto started = core->start(); !started) co_return started.error();
    while (core->usable() && !core->handshake_done()) co_await core->wait_change();
    if (!core->handshake_done()) co_return closed_error(*core);
    co_return Connection(handle);
  };
  co_return co_await on_strand(core, std::move(op));
}

// ---- Connection ----------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}

Address Connection::remote_address() const { return handle_->core->remote_; }

Task<Result<BiStream>> Connection::open_bi() {
  auto handle = handle_;
  auto core = handle->core;
  auto op = [core, handle]() -> Task<Result<BiStream>> {
    for (;;) {
      if (!core->handshake_done()) co_return closed_error(*core);
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(core->conn(), &id, nullptr);
      if (rv == 0) {
        auto state = core->add_stream(id);
        co_return BiStream{SendStream(handle, state), RecvStream(handle, state)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return Error(std::string("could not open a stream: ") + ngtcp2_strerror(rv));
      co_await core->wait_change();
    }
  };
  co_return co_await on_strand(core, std::move(op));
}

std::optional<RecvStream> Connection::try_accept_uni() {
  auto state = handle_->core->pop_incoming_uni();
  if (!state) return std::nullopt;
  return RecvStream(handle_, std::move(state));
}

// Readiness waits park on the mailbox's own lock: no hop to the strand, and only what they wait
// for wakes them, not every packet.
Task<void> Connection::uni_ready() { co_await handle_->core->mailbox_ready(Core::Wanted::uni); }

Task<void> Connection::ready() { co_await handle_->core->mailbox_ready(Core::Wanted::either); }

Task<std::vector<FramedRecord>> Connection::take_framed(std::size_t limit, std::size_t max_batch,
                                                        std::chrono::nanoseconds stall_limit) {
  auto handle = handle_;
  auto core = handle->core;
  if (!core->peek_incoming_uni()) co_return std::vector<FramedRecord>{};
  const std::uint64_t stall = stall_limit.count() <= 0 ? 0 : static_cast<std::uint64_t>(stall_limit.count());
  const bool bounded = stall_limit != std::chrono::nanoseconds::max();
  // One hop for the whole batch, and one flush for the credit it frees.
  auto op = [core, handle, limit, max_batch, stall, bounded]() -> Task<std::vector<FramedRecord>> {
    const ngtcp2_tstamp began = detail::now_ts();
    std::vector<FramedRecord> out;
    std::size_t records = 0;
    while (records < max_batch) {
      auto s = core->peek_incoming_uni();
      if (!s) break;
      if (!Core::frame_settled(*s, limit, core->usable())) {
        const ngtcp2_tstamp quiet_since = std::max(s->rx_last, began);
        const ngtcp2_tstamp now = detail::now_ts();
        if (bounded && now >= quiet_since && now - quiet_since >= stall) {
          (void)core->pop_incoming_uni();
          out.push_back(core->give_up(*s));
          continue;
        }
        if (!out.empty()) break;
        // The oldest stream is read to its end while its bytes keep coming. While we wait, a
        // stream the peer opened earlier (its first packet was lost) can arrive and take the
        // front of the queue: look again after every change, so that the one taken below is
        // always the one that was checked.
        if (bounded && stall <= UINT64_MAX - quiet_since) core->wake_at(quiet_since + stall);
        co_await core->wait_change();
        continue;
      }
      (void)core->pop_incoming_uni();
      out.push_back(core->take_frame(*s, limit));
      ++records;
    }
    if (!out.empty()) core->flush();
    co_return out;
  };
  co_return co_await on_strand(core, std::move(op));
}

std::optional<std::vector<std::uint8_t>> Connection::try_datagram() { return handle_->core->pop_datagram(); }

std::size_t Connection::try_datagrams(std::deque<std::vector<std::uint8_t>>& out, std::size_t max) {
  return handle_->core->pop_datagrams(out, max);
}

bool Connection::uni_waiting() const { return handle_->core->uni_waiting(); }

Task<void> Connection::datagram_ready() { co_await handle_->core->mailbox_ready(Core::Wanted::datagram); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(handle_->core->strand_,
             [core = handle_->core, code, text = std::string(reason)] { core->local_close(code, text); });
}

KeepAlive Connection::keep_alive() const { return KeepAlive(handle_->core); }

// ---- KeepAlive -----------------------------------------------------------------------------

// The hold and its release are posted to the strand in the order they were made, so the count
// there never sees a release before its hold.
KeepAlive::KeepAlive(std::shared_ptr<Core> core) : core_(std::move(core)) {
  asio::post(core_->strand_, [core = core_] { core->hold_keep_alive(); });
}

KeepAlive& KeepAlive::operator=(KeepAlive&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

KeepAlive::~KeepAlive() { release(); }

void KeepAlive::release() noexcept {
  if (!core_) return;
  const detail::Strand strand = core_->strand_;
  asio::post(strand, [core = std::move(core_)] { core->release_keep_alive(); });
}

std::optional<Error> Connection::close_reason() const {
  if (auto text = handle_->core->close_error()) return Error(std::move(*text));
  return std::nullopt;
}

// ---- SendStream ----------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<StreamState> state)
    : handle_(std::move(handle)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
  if (!handle_) return;
  auto core = handle_->core;
  asio::post(core->strand_,
             [core, state = std::move(state_), handle = std::move(handle_)] { core->release_send(*state); });
}

Task<Status> SendStream::write_all(std::string_view bytes) {
  co_return co_await write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Task<Status> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  auto core = handle_->core;
  auto s = state_;
  auto op = [core, s, bytes]() -> Task<Status> {
    if (s->tx_error) co_return Error(*s->tx_error);
    if (!core->usable()) co_return closed_error(*core);
    if (s->fin_wanted || !s->open) co_return Error("stream already finished");
    if (!bytes.empty()) {
      s->tx.emplace_back(bytes.begin(), bytes.end());
      s->tx_end += bytes.size();
    }
    const std::uint64_t target = s->tx_end;
    core->flush();
    while (s->tx_sent < target) {
      if (s->tx_error) co_return Error(*s->tx_error);
      if (!core->usable()) co_return closed_error(*core);
      co_await core->wait_change();
    }
    co_return Done{};
  };
  co_return co_await on_strand(core, std::move(op));
}

Task<Status> SendStream::finish() {
  auto core = handle_->core;
  auto s = state_;
  auto op = [core, s]() -> Task<Status> {
    if (!s->open && s->fin_sent) co_return Done{};
    s->fin_wanted = true;
    core->flush();
    while (!s->fin_sent) {
      if (s->tx_error) co_return Error(*s->tx_error);
      if (!core->usable()) co_return closed_error(*core);
      co_await core->wait_change();
    }
    co_return Done{};
  };
  co_return co_await on_strand(core, std::move(op));
}

// ---- RecvStream ----------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::Handle> handle, std::shared_ptr<StreamState> state)
    : handle_(std::move(handle)), state_(std::move(state)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
  if (!handle_) return;
  auto core = handle_->core;
  asio::post(core->strand_,
             [core, state = std::move(state_), handle = std::move(handle_)] { core->release_recv(*state); });
}

Task<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  auto core = handle_->core;
  auto s = state_;
  auto op = [core, s, out]() -> Task<Status> {
    std::size_t got = 0;
    // Bytes are taken as they arrive, so the credit they free lets the peer send the rest even
    // when `out` is larger than the stream's window.
    while (got < out.size()) {
      if (auto blocker = read_blocker(*core, *s)) co_return *blocker;
      if (const std::size_t k = std::min(s->rx_avail(), out.size() - got); k > 0) {
        std::memcpy(out.data() + got, s->rx.data() + s->rx_pos, k);
        s->rx_pos += k;
        got += k;
        core->consumed(*s, k);
        core->flush();
        continue;
      }
      if (s->rx_fin) co_return Error("stream finished early");
      co_await core->wait_change();
    }
    co_return Done{};
  };
  co_return co_await on_strand(core, std::move(op));
}

Task<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  auto core = handle_->core;
  auto s = state_;
  auto op = [core, s, out]() -> Task<Result<std::size_t>> {
    for (;;) {
      if (auto blocker = read_blocker(*core, *s)) co_return *blocker;
      if (const std::size_t k = std::min(s->rx_avail(), out.size()); k > 0 || out.empty()) {
        if (k > 0) std::memcpy(out.data(), s->rx.data() + s->rx_pos, k);
        s->rx_pos += k;
        core->consumed(*s, k);
        core->flush();
        co_return k;
      }
      if (s->rx_fin) co_return std::size_t{0};
      co_await core->wait_change();
    }
  };
  co_return co_await on_strand(core, std::move(op));
}

}  // namespace quic
