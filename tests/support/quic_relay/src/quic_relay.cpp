#include "quic_relay/quic_relay.hpp"
#include "test_support/test_ca.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "quic/detail/udp.hpp"
#include "quic/detail/wire.hpp"

namespace quic_relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace quic::detail;

namespace {

constexpr std::size_t kMaxDatagramPayload = 1150;  // fits one packet with room for the headers
constexpr std::size_t kDatagramQueue = 1u << 20;
constexpr auto kLinger = std::chrono::milliseconds(500);

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

std::string default_cert_dir() { return quillon::test_ca::dir(); }

struct OutStream {
  // Chunks are never changed once queued: ngtcp2 points into them until the peer has
  // acknowledged them.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t idx = 0;  // chunk being sent
  std::size_t off = 0;  // bytes of it already sent
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;
  std::uint64_t front_offset = 0;  // stream offset of chunks.front()
  std::uint64_t queued = 0;        // bytes queued and not yet acknowledged

  void add(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    queued += bytes.size();
    chunks.push_back(std::move(bytes));
  }
  // Frees the chunks acknowledged up to stream offset `upto`.
  void acked(std::uint64_t upto) {
    while (idx > 0 && front_offset + chunks.front().size() <= upto) {
      front_offset += chunks.front().size();
      queued -= chunks.front().size();
      chunks.pop_front();
      --idx;
    }
  }
  bool has_data() const { return idx < chunks.size(); }
  bool last_chunk() const { return idx + 1 >= chunks.size(); }
  void advance(std::size_t n) {
    off += n;
    while (idx < chunks.size() && off >= chunks[idx].size()) {
      off -= chunks[idx].size();
      ++idx;
    }
  }
  bool wants_send() const { return !blocked && (has_data() || (fin_wanted && !fin_sent)); }
};

}  // namespace

// One tunnelled stream in tunnel mode and its TCP connection to the backend.
struct Forward {
  enum class State { Request, Silent, Refused, Connecting, Forwarding };
  explicit Forward(asio::io_context& io, std::int64_t stream) : id(stream), socket(io) {}

  std::int64_t id;
  State state = State::Request;
  std::string head;  // the service request line so far
  tcp::socket socket;
  bool reply_held = false;
  // Client bytes not yet written to the backend; their flow-control credit goes back to the
  // client only once they are written, so the client's window bounds what waits here.
  std::deque<std::vector<std::uint8_t>> to_backend;
  bool writing = false;
  bool client_fin = false;
  bool backend_shut = false;
  bool reading = false;
  bool paused = false;  // the relay's send queue for the stream is full
  bool backend_eof = false;
  bool stream_closed = false;  // gone from the QUIC connection
  bool closed = false;         // everything stops: the connection is gone
  std::vector<std::uint8_t> rbuf;
};

struct Conn {
  Conn(asio::io_context& io, ConnectionId conn_id) : id(conn_id), timer(io) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [id, f] : forwards) {
      f->closed = true;
      boost::system::error_code ignored;
      f->socket.close(ignored);
    }
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  ConnectionId id;
  QuicRelay::Impl* relay = nullptr;
  udp::endpoint remote;
  SockAddr remote_addr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  asio::steady_timer timer;
  ngtcp2_tstamp armed = 0;
  bool handshake_done = false;
  bool closing = false;
  std::optional<ngtcp2_ccerr> pending_close;  // asked for before the handshake was done
  std::string pending_reason;
  std::vector<std::uint8_t> close_packet;

  std::int64_t control_id = -1;
  std::string control_buf;
  std::map<std::int64_t, OutStream> out;
  std::deque<Record> pending_uni;  // waiting for stream credit
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::size_t datagram_bytes = 0;
  std::map<std::int64_t, std::shared_ptr<Forward>> forwards;  // tunnel mode
};

struct QuicRelay::Impl {
  explicit Impl(Options o) : options(std::move(o)), socket(io), work(asio::make_work_guard(io)) {}

  Options options;
  asio::io_context io;
  udp::socket socket;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  gnutls_certificate_credentials_t cred = nullptr;
  SockAddr local_addr;
  udp::endpoint local;
  // Packets in and out in batches; a send the socket cannot take yet waits, in order, for it.
  std::optional<UdpSender> tx;
  std::optional<UdpReceiver> rx;
  bool write_waiting = false;
  std::map<udp::endpoint, std::unique_ptr<Conn>> conns;
  ConnectionId next_id = 1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  std::size_t handshakes = 0;
  std::vector<ClientClose> closes;
  std::vector<ConnectionId> open_ids;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t sends_posted = 0, sends_done = 0;
  std::size_t streams_stopped = 0;

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  // ---- setup ----

  void start() {
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) throw std::runtime_error(gnutls_strerror(rv));
    const std::string dir = default_cert_dir();
    const std::string cert = options.cert_file.empty() ? dir + "/server.pem" : options.cert_file;
    const std::string key = options.key_file.empty() ? dir + "/server-key.pem" : options.key_file;
    if (int rv = gnutls_certificate_set_x509_key_file(cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM); rv != 0)
      throw std::runtime_error("relay certificate " + cert + ": " + gnutls_strerror(rv));
    local = udp::endpoint(asio::ip::make_address(options.host), options.port);
    socket.open(local.protocol());
    socket.bind(local);
    socket.non_blocking(true);
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    local = socket.local_endpoint();
    local_addr.set(local);
    tx.emplace(socket.native_handle());
    rx.emplace(socket.native_handle());
    receive();
    thread = std::thread([this] { io.run(); });
    pthread_setname_np(thread.native_handle(), "quic-relay");
  }

  void stop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      socket.close(ec);
      for (auto& [ep, c] : conns) c->timer.cancel();
      conns.clear();
      work.reset();
    });
    if (thread.joinable()) thread.join();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // ---- receiving ----

  void receive() {
    socket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      std::vector<Conn*> touched;
      for (int round = 0; round < 8 && !ec; ++round) {
        boost::system::error_code rec;
        if (rx->receive(rec) != UdpReceiver::Outcome::received) break;
        for (const UdpPacket& packet : rx->packets()) {
          Conn* c = on_packet(packet);
          if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
        }
      }
      for (Conn* c : touched)
        if (alive(c)) flush(*c);
      receive();
    });
  }

  bool alive(Conn* c) const {
    for (auto& [ep, p] : conns)
      if (p.get() == c) return true;
    return false;
  }

  Conn* on_packet(const UdpPacket& packet) {
    const udp::endpoint& sender = *packet.from;
    auto it = conns.find(sender);
    if (it == conns.end()) {
      Conn* c = accept(packet);
      if (!c) return nullptr;
      it = conns.find(sender);
    }
    Conn& c = *it->second;
    if (c.closing) {
      if (!c.close_packet.empty()) send_packet(c, c.close_packet.data(), c.close_packet.size());
      return nullptr;
    }
    SockAddr from;
    from.set(sender);
    ngtcp2_path path{local_addr.addr(), from.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, packet.data, packet.len, now_ts());
    if (rv == 0) return &c;
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(c.conn);
      ClientClose close{cc.type == NGTCP2_CCERR_TYPE_APPLICATION, cc.error_code,
                        std::string(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0)};
      {
        std::lock_guard lock(mu);
        closes.push_back(std::move(close));
      }
      cv.notify_all();
      drop(c);
      return nullptr;
    }
    ngtcp2_ccerr cc;
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    else
      ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
    close(c, cc);
    return nullptr;
  }

  Conn* accept(const UdpPacket& packet) {
    const udp::endpoint& sender = *packet.from;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, packet.data, packet.len) != 0) return nullptr;
    auto owned = std::make_unique<Conn>(io, next_id++);
    Conn& c = *owned;
    c.relay = this;
    c.remote = sender;
    c.remote_addr.set(sender);

    if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
    gnutls_priority_set_direct(c.tls, kTlsPriority, nullptr);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return nullptr;
    c.ref = {[](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; }, &c};
    gnutls_session_set_ptr(c.tls, &c.ref);
    gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
    // Not mandatory: a client offering another protocol gets a handshake without one, which is
    // what a client must notice by itself.
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(options.alpn.data()),
                         static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(c.tls, &proto, 1, 0);

    ngtcp2_callbacks cb{};
    install_crypto_callbacks(cb, /*client=*/false);
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      Conn* c = static_cast<Conn*>(user);
      c->handshake_done = true;
      {
        std::lock_guard lock(c->relay->mu);
        ++c->relay->handshakes;
        c->relay->open_ids.push_back(c->id);
      }
      c->relay->cv.notify_all();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
      Conn* c = static_cast<Conn*>(user);
      const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
      // Bytes bound for a backend get their credit back once they have been written to it.
      const std::size_t held = c->relay->on_stream_data(*c, id, data, len, fin);
      ngtcp2_conn_extend_max_stream_offset(conn, id, len - held);
      ngtcp2_conn_extend_max_offset(conn, len - held);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                     void* user, void*) {
      Conn* c = static_cast<Conn*>(user);
      c->relay->on_acked(*c, id, offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
      Conn* c = static_cast<Conn*>(user);
      c->relay->on_stream_closed(*c, id);
      // A tunnel opens a stream per TCP connection: give a new one for every one that ends.
      if (c->relay->options.tunnel && ngtcp2_is_bidi_stream(id) && (id & 0x1) == 0)
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto& out = static_cast<Conn*>(user)->out;
      if (auto it = out.find(id); it != out.end()) it->second.blocked = false;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_data = 8 << 20;
    params.initial_max_streams_bidi = options.tunnel ? 100 : 16;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 65535;
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    ngtcp2_cid scid;
    scid.datalen = 16;
    fill_random(scid.data, scid.datalen);
    ngtcp2_path path{local_addr.addr(), c.remote_addr.addr(), nullptr};
    if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, &c) !=
        0) {
      c.conn = nullptr;
      return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    Conn* raw = owned.get();
    conns.emplace(sender, std::move(owned));
    return raw;
  }

  // Returns how many of the bytes keep their flow-control credit for now.
  std::size_t on_stream_data(Conn& c, std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    if (c.control_id < 0) c.control_id = id;
    if (id != c.control_id) return options.tunnel ? on_tunnel_stream(c, id, data, len, fin) : 0;
    c.control_buf.append(reinterpret_cast<const char*>(data), len);
    for (std::size_t nl; (nl = c.control_buf.find('\n')) != std::string::npos;) {
      std::string line = c.control_buf.substr(0, nl);
      c.control_buf.erase(0, nl + 1);
      on_line(c, line);
    }
    return 0;
  }

  void record_line(const std::string& line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    cv.notify_all();
  }

  void on_line(Conn& c, const std::string& line) {
    record_line(line);
    const auto json = nlohmann::json::parse(line, nullptr, false);
    const std::string action = json.is_object() && json.contains("action") && json["action"].is_string()
                                   ? json["action"].get<std::string>()
                                   : std::string();
    if (action == "auth" && options.answer_auth) {
      const bool refused = !options.accepted_api_key.empty() &&
                           !(json.contains("api_key") && json["api_key"].is_string() &&
                             json["api_key"].get<std::string>() == options.accepted_api_key);
      const std::string& reply = refused ? options.refused_auth_reply : options.auth_reply;
      OutStream& s = c.out[c.control_id];
      s.add(std::vector<std::uint8_t>(reply.begin(), reply.end()));
      if (options.finish_after_auth_reply) s.fin_wanted = true;
    } else if (action == "subscribe") {
      for (const Record& r : options.after_subscribe) enqueue(c, r);
    }
    if (options.on_line) options.on_line(c.id, line);
  }

  // ---- tunnel mode ----

  static constexpr std::size_t kForwardWindow = 1 << 20;  // unacknowledged bytes queued per stream
  static constexpr std::size_t kBackendChunk = 256 * 1024;

  // Client bytes of a tunnelled stream; returns how many of them keep their credit until they
  // have been written to the backend.
  std::size_t on_tunnel_stream(Conn& c, std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    auto& slot = c.forwards[id];
    if (!slot) slot = std::make_shared<Forward>(io, id);
    std::shared_ptr<Forward> f = slot;
    std::size_t used = 0;
    if (f->state == Forward::State::Request) {
      const auto* nl = static_cast<const std::uint8_t*>(std::memchr(data, '\n', len));
      if (!nl) {
        f->head.append(reinterpret_cast<const char*>(data), len);
        if (fin) finish_refused(c, *f, "");
        return 0;
      }
      used = static_cast<std::size_t>(nl - data) + 1;
      f->head.append(reinterpret_cast<const char*>(data), used - 1);
      record_line(f->head);
      on_service_request(c, f);
    }
    std::size_t held = 0;
    const bool passing = f->state == Forward::State::Connecting || f->state == Forward::State::Forwarding;
    if (passing && len > used) {
      // One packet's worth at a time would make one backend write per packet: append to the
      // last chunk unless it is the one being written.
      const bool can_append = !f->to_backend.empty() && (f->to_backend.size() > 1 || !f->writing) &&
                              f->to_backend.back().size() < kBackendChunk;
      if (can_append)
        f->to_backend.back().insert(f->to_backend.back().end(), data + used, data + len);
      else
        f->to_backend.emplace_back(data + used, data + len);
      held = len - used;
    }
    if (fin) f->client_fin = true;
    if (passing) pump_to_backend(c, f);
    return held;
  }

  void finish_refused(Conn& c, Forward& f, const std::string& reply) {
    OutStream& s = c.out[f.id];
    s.add(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    s.fin_wanted = true;
    f.state = Forward::State::Refused;
  }

  void on_service_request(Conn& c, const std::shared_ptr<Forward>& f) {
    const auto json = nlohmann::json::parse(f->head, nullptr, false);
    const std::string name = json.is_object() && json.contains("service") && json["service"].is_string()
                                 ? json["service"].get<std::string>()
                                 : std::string();
    if (!options.answer_service) {
      f->state = Forward::State::Silent;
      return;
    }
    const auto backend = options.backends.find(name);
    if (backend == options.backends.end()) {
      finish_refused(c, *f, "{\"status\":\"error\",\"reason\":\"unknown service\"}\n");
      return;
    }
    if (options.service_reply.find("\"connected\"") == std::string::npos) {
      finish_refused(c, *f, options.service_reply);
      return;
    }
    f->state = Forward::State::Connecting;
    if (options.reply_with_first_bytes)
      f->reply_held = true;
    else
      c.out[f->id].add(std::vector<std::uint8_t>(options.service_reply.begin(), options.service_reply.end()));
    const tcp::endpoint to(asio::ip::address_v4::loopback(), backend->second);
    f->socket.async_connect(to, [this, cp = &c, f](const boost::system::error_code& ec) {
      if (f->closed || !alive(cp)) return;
      if (ec) {
        // Nobody behind the name: the client sees the end of the stream.
        if (!f->stream_closed) {
          if (f->reply_held) add_reply(*cp, *f);
          cp->out[f->id].fin_wanted = true;
        }
        f->state = Forward::State::Refused;
        f->to_backend.clear();
        flush(*cp);
        return;
      }
      boost::system::error_code ignored;
      f->socket.set_option(tcp::no_delay(true), ignored);
      f->state = Forward::State::Forwarding;
      pump_to_backend(*cp, f);
      read_backend(*cp, f);
    });
  }

  void add_reply(Conn& c, Forward& f) {
    c.out[f.id].add(std::vector<std::uint8_t>(options.service_reply.begin(), options.service_reply.end()));
    f.reply_held = false;
  }

  void give_credit(Conn& c, const Forward& f, std::size_t n) {
    if (f.stream_closed || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(c.conn, f.id, n);
    ngtcp2_conn_extend_max_offset(c.conn, n);
  }

  void pump_to_backend(Conn& c, const std::shared_ptr<Forward>& f) {
    if (f->state != Forward::State::Forwarding || f->writing) return;
    if (f->to_backend.empty()) {
      if (f->client_fin && !f->backend_shut) {
        boost::system::error_code ignored;
        f->socket.shutdown(tcp::socket::shutdown_send, ignored);
        f->backend_shut = true;
        retire_if_done(c, f);
      }
      return;
    }
    f->writing = true;
    asio::async_write(f->socket, asio::buffer(f->to_backend.front()),
                      [this, cp = &c, f](const boost::system::error_code& ec, std::size_t) {
                        if (f->closed || !alive(cp)) return;
                        f->writing = false;
                        std::size_t done = f->to_backend.front().size();
                        f->to_backend.pop_front();
                        if (ec) {
                          // The backend is gone: what the client still sends is dropped.
                          for (const auto& chunk : f->to_backend) done += chunk.size();
                          f->to_backend.clear();
                          f->backend_shut = true;
                        }
                        give_credit(*cp, *f, done);
                        pump_to_backend(*cp, f);
                        flush(*cp);
                      });
  }

  void read_backend(Conn& c, const std::shared_ptr<Forward>& f) {
    if (f->reading || f->backend_eof || f->closed || f->stream_closed) return;
    if (c.out[f->id].queued > kForwardWindow) {
      f->paused = true;
      return;
    }
    f->paused = false;
    f->reading = true;
    f->rbuf.resize(64 * 1024);
    f->socket.async_read_some(asio::buffer(f->rbuf), [this, cp = &c, f](const boost::system::error_code& ec,
                                                                          std::size_t n) {
      if (f->closed || !alive(cp)) return;
      f->reading = false;
      if (f->stream_closed) return;
      OutStream& s = cp->out[f->id];
      std::vector<std::uint8_t> bytes;
      if (f->reply_held) {
        bytes.assign(options.service_reply.begin(), options.service_reply.end());
        f->reply_held = false;
      }
      bytes.insert(bytes.end(), f->rbuf.begin(), f->rbuf.begin() + static_cast<std::ptrdiff_t>(n));
      s.add(std::move(bytes));
      if (ec) {
        s.fin_wanted = true;
        f->backend_eof = true;
        retire_if_done(*cp, f);
      }
      flush(*cp);
      read_backend(*cp, f);
    });
  }

  // A forward whose stream has closed and whose backend has nothing more to get is let go.
  void retire_if_done(Conn& c, const std::shared_ptr<Forward>& f) {
    if (!f->stream_closed || f->writing || !f->to_backend.empty()) return;
    if (f->state == Forward::State::Forwarding && f->client_fin && !f->backend_shut) return;
    f->closed = true;
    boost::system::error_code ignored;
    f->socket.close(ignored);
    c.forwards.erase(f->id);
  }

  void on_stream_closed(Conn& c, std::int64_t id) {
    if (const auto out = c.out.find(id); out != c.out.end() && !ngtcp2_is_bidi_stream(id) && !out->second.fin_sent) {
      // Our own one-way stream gone before its end went out: the client stopped it.
      {
        std::lock_guard lock(mu);
        ++streams_stopped;
      }
      cv.notify_all();
    }
    c.out.erase(id);
    const auto it = c.forwards.find(id);
    if (it == c.forwards.end()) return;
    std::shared_ptr<Forward> f = it->second;
    f->stream_closed = true;
    retire_if_done(c, f);
  }

  void on_acked(Conn& c, std::int64_t id, std::uint64_t upto) {
    const auto out = c.out.find(id);
    if (out == c.out.end()) return;
    out->second.acked(upto);
    const auto it = c.forwards.find(id);
    if (it == c.forwards.end() || !it->second->paused || out->second.queued > kForwardWindow) return;
    // Not from inside ngtcp2's callback: reading may flush.
    asio::post(io, [this, cp = &c, f = it->second] {
      if (!f->closed && alive(cp)) read_backend(*cp, f);
    });
  }

  // ---- sending ----

  void enqueue(Conn& c, const Record& r) {
    if (c.closing) return;
    if (r.kind == Record::Kind::Datagram) {
      c.datagrams.push_back(r.bytes);
      c.datagram_bytes += r.bytes.size();
      while (c.datagram_bytes > kDatagramQueue && c.datagrams.size() > 1) {
        c.datagram_bytes -= c.datagrams.front().size();
        c.datagrams.pop_front();
      }
    } else {
      c.pending_uni.push_back(r);
    }
  }

  void open_pending_streams(Conn& c) {
    while (!c.pending_uni.empty()) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) return;  // no credit yet
      OutStream& s = c.out[id];
      s.add(std::move(c.pending_uni.front().bytes));
      s.fin_wanted = c.pending_uni.front().finish;
      c.pending_uni.pop_front();
    }
  }

  // The lowest stream of `candidates` from `next` on that still has something to send. Nothing
  // during a flush makes another stream want to send, so the candidates gathered as it starts
  // serve all of it: one pass over the table per flush rather than one per frame.
  OutStream* pick(Conn& c, const std::vector<std::int64_t>& candidates, std::size_t& next, std::int64_t& id) {
    for (; next < candidates.size(); ++next) {
      auto it = c.out.find(candidates[next]);
      if (it != c.out.end() && it->second.wants_send()) {
        id = it->first;
        return &it->second;
      }
    }
    return nullptr;
  }

  // A close packet, on its own: one lost to a full buffer is repeated when the client sends again.
  void send_packet(Conn& c, const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(data, len), c.remote, 0, ec);
  }

  // Hands the batch to the kernel; false when some of it waits for room in the socket buffer
  // (every connection gets a flush once there is room) or the send failed (its packets are lost,
  // as the network might lose them).
  bool send_batch() {
    boost::system::error_code ec;
    switch (tx->send(ec)) {
      case UdpSender::Outcome::sent:
        return true;
      case UdpSender::Outcome::blocked:
        wait_writable();
        return false;
      case UdpSender::Outcome::failed:
        return false;
    }
    return false;
  }

  void wait_writable() {
    if (write_waiting) return;
    write_waiting = true;
    socket.async_wait(udp::socket::wait_write, [this](const boost::system::error_code& ec) {
      write_waiting = false;
      if (ec || !socket.is_open() || !send_batch()) return;
      std::vector<Conn*> all;
      for (auto& [ep, c] : conns) all.push_back(c.get());
      for (Conn* c : all)
        if (alive(c) && !c->closing) flush(*c);
    });
  }

  void flush(Conn& c) {
    if (c.closing) return;
    if (c.pending_close && c.handshake_done) {
      // An application close sent before the handshake is done would reach the client as a
      // transport error; hold it until then.
      auto cc = *c.pending_close;
      cc.reason = reinterpret_cast<std::uint8_t*>(c.pending_reason.data());
      cc.reasonlen = c.pending_reason.size();
      close(c, cc);
      return;
    }
    // Packets an earlier flush could not hand over go first.
    if (tx->pending() && !send_batch()) return;
    open_pending_streams(c);
    std::vector<std::int64_t> candidates;
    for (auto& [id, s] : c.out) {
      s.blocked = false;
      if (s.wants_send()) candidates.push_back(id);
    }
    std::size_t next = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    bool datagrams_blocked = false;
    bool stalled = false;  // the socket buffer is full: the rest waits for room
    for (int packets = 0; packets < 256;) {
      std::uint8_t* buf = tx->buffer();
      if (!buf) {
        if (!send_batch()) {
          stalled = true;
          break;
        }
        buf = tx->buffer();
      }
      ngtcp2_ssize nwrite;
      if (c.handshake_done && !datagrams_blocked && !c.datagrams.empty()) {
        auto& d = c.datagrams.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        nwrite = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buf, kMaxPacket, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        if (accepted) {
          c.datagram_bytes -= d.size();
          c.datagrams.pop_front();
          std::lock_guard lock(mu);
          ++datagrams_sent;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
          // The client cannot take this one (too large, or no datagram support): skip it.
          c.datagram_bytes -= d.size();
          c.datagrams.pop_front();
          continue;
        }
        if (nwrite == 0) {
          datagrams_blocked = true;  // congestion: leave the rest queued
          continue;
        }
      } else {
        std::int64_t sid = -1;
        OutStream* s = c.handshake_done ? pick(c, candidates, next, sid) : nullptr;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        ngtcp2_vec v{};
        std::size_t nvec = 0;
        if (s) {
          if (s->has_data()) {
            auto& chunk = s->chunks[s->idx];
            v = ngtcp2_vec{chunk.data() + s->off, chunk.size() - s->off};
            nvec = 1;
          }
          if (s->fin_wanted && s->last_chunk()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, kMaxPacket, &accepted, flags, sid, &v, nvec, ts);
        if (s && accepted >= 0) {
          s->advance(static_cast<std::size_t>(accepted));
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && !s->has_data()) s->fin_sent = true;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->blocked = true;
          continue;
        }
        if (nwrite == 0) break;
      }
      if (nwrite < 0) {
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
        close(c, cc);
        return;
      }
      tx->commit(static_cast<std::size_t>(nwrite), c.remote);
      ++packets;
    }
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    if (!stalled && tx->pending()) send_batch();
    arm(c);
  }

  void arm(Conn& c) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
    if (expiry == c.armed) return;
    c.armed = expiry;
    if (expiry == UINT64_MAX) {
      c.timer.cancel();
      return;
    }
    c.timer.expires_at(to_time_point(expiry));
    c.timer.async_wait([this, cp = &c](const boost::system::error_code& ec) {
      if (ec || !alive(cp)) return;
      on_timer(*cp);
    });
  }

  void on_timer(Conn& c) {
    c.armed = 0;
    if (c.closing) {
      drop(c);
      return;
    }
    if (int rv = ngtcp2_conn_handle_expiry(c.conn, now_ts()); rv != 0) {
      drop(c);  // idle or handshake timeout: nothing to say
      return;
    }
    flush(c);
    // Datagrams held back by congestion go out as acknowledgements open the window.
  }

  void close(Conn& c, const ngtcp2_ccerr& cc) {
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &cc, now_ts());
    if (n <= 0) {
      drop(c);
      return;
    }
    c.close_packet.assign(buf, buf + n);
    send_packet(c, buf, static_cast<std::size_t>(n));
    c.closing = true;
    forget(c.id);
    c.timer.expires_after(kLinger);
    c.armed = 0;
    c.timer.async_wait([this, cp = &c](const boost::system::error_code& ec) {
      if (!ec && alive(cp)) drop(*cp);
    });
  }

  void forget(ConnectionId id) {
    std::lock_guard lock(mu);
    std::erase(open_ids, id);
  }

  void drop(Conn& c) {
    forget(c.id);
    c.timer.cancel();
    auto it = conns.find(c.remote);
    if (it != conns.end()) {
      // The connection may be inside its own handler: free it once that has returned.
      asio::post(io, [owned = std::shared_ptr<Conn>(std::move(it->second))] {});
      conns.erase(it);
    }
  }

  template <class F>
  void for_open(F f) {
    for (auto& [ep, c] : conns)
      if (!c->closing) f(*c);  // a handshake still under way gets its records once it is done
  }
};

Options tunnel_options(std::map<std::string, std::uint16_t> backends) {
  Options o;
  o.alpn = "zenthra-tunnel";
  o.tunnel = true;
  o.backends = std::move(backends);
  return o;
}

std::vector<std::uint8_t> length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> payload) {
  auto out = length_prefix(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

QuicRelay::QuicRelay(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->start(); }

QuicRelay::~QuicRelay() { impl_->stop(); }

std::uint16_t QuicRelay::port() const { return impl_->local.port(); }

std::string QuicRelay::url() const {
  const auto ip = impl_->local.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return "quic://" + host + ":" + std::to_string(port());
}

std::vector<std::string> QuicRelay::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

bool QuicRelay::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->lines.size() >= count; });
}

std::size_t QuicRelay::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::size_t QuicRelay::open_connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_ids.size();
}

bool QuicRelay::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->handshakes >= count; });
}

std::vector<ClientClose> QuicRelay::client_closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

bool QuicRelay::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->closes.size() >= count; });
}

bool QuicRelay::send_datagram(std::vector<std::uint8_t> payload) {
  if (payload.size() > kMaxDatagramPayload) return false;
  std::vector<Record> one;
  one.push_back(Record::datagram(std::move(payload)));
  send(std::move(one));
  return true;
}

void QuicRelay::send_stream(std::vector<std::uint8_t> content) {
  std::vector<Record> one;
  one.push_back(Record::stream(std::move(content)));
  send(std::move(one));
}

void QuicRelay::send(std::vector<Record> records) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->sends_posted;
  }
  asio::post(impl_->io, [impl = impl_.get(), records = std::move(records)] {
    impl->for_open([&](Conn& c) {
      for (const Record& r : records) impl->enqueue(c, r);
      impl->flush(c);
    });
    {
      std::lock_guard lock(impl->mu);
      ++impl->sends_done;
    }
    impl->cv.notify_all();
  });
}

bool QuicRelay::wait_for_sends(std::chrono::milliseconds timeout) const {
  std::uint64_t posted;
  {
    std::lock_guard lock(impl_->mu);
    posted = impl_->sends_posted;
  }
  return impl_->wait(timeout, [&] { return impl_->sends_done >= posted; });
}

void QuicRelay::send_to(ConnectionId id, std::vector<Record> records) {
  asio::post(impl_->io, [impl = impl_.get(), id, records = std::move(records)] {
    impl->for_open([&](Conn& c) {
      if (c.id != id) return;
      for (const Record& r : records) impl->enqueue(c, r);
      impl->flush(c);
    });
  });
}

void QuicRelay::continue_streams(std::vector<std::uint8_t> bytes, bool finish) {
  asio::post(impl_->io, [impl = impl_.get(), bytes = std::move(bytes), finish] {
    impl->for_open([&](Conn& c) {
      for (auto& [id, s] : c.out) {
        if (ngtcp2_is_bidi_stream(id) || s.fin_wanted) continue;
        s.add(bytes);
        s.fin_wanted = finish;
      }
      impl->flush(c);
    });
  });
}

std::size_t QuicRelay::streams_stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams_stopped;
}

bool QuicRelay::wait_for_streams_stopped(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->streams_stopped >= count; });
}

bool QuicRelay::is_open(ConnectionId id) const {
  std::lock_guard lock(impl_->mu);
  return std::find(impl_->open_ids.begin(), impl_->open_ids.end(), id) != impl_->open_ids.end();
}

void QuicRelay::set_after_subscribe(std::vector<Record> records) {
  asio::post(impl_->io, [impl = impl_.get(), records = std::move(records)]() mutable {
    impl->options.after_subscribe = std::move(records);
  });
}

void QuicRelay::close_connections(std::uint64_t code, std::string reason) {
  asio::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason)] {
    std::vector<Conn*> open;
    impl->for_open([&](Conn& c) { open.push_back(&c); });
    for (Conn* c : open) {
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_set_application_error(&cc, code, nullptr, 0);
      c->pending_close = cc;
      c->pending_reason = reason;
      impl->flush(*c);
    }
  });
}

double QuicRelay::thread_cpu_seconds() const {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0.0;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::uint64_t QuicRelay::datagrams_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->datagrams_sent;
}

}  // namespace quic_relay
