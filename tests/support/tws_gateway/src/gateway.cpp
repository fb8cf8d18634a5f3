#include "fake_tws/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace fake_tws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::string num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string num(std::int64_t v) { return std::to_string(v); }

Fields split_fields(const std::vector<std::uint8_t>& payload) {
  Fields out;
  std::string cur;
  for (std::uint8_t b : payload) {
    if (b == 0) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));  // an unterminated last field, kept as it came
  return out;
}

int parse_int(const std::string& s, int fallback) {
  int v = fallback;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : fallback;
}

// The highest version of a hello such as "v100..178" or "v100..193 +PACEAPI".
int client_max_version(std::string hello) {
  if (auto sp = hello.find(' '); sp != std::string::npos) hello.resize(sp);
  if (hello.empty() || hello[0] != 'v') return -1;
  auto dots = hello.find("..");
  return parse_int(dots == std::string::npos ? hello.substr(1) : hello.substr(dots + 2), -1);
}

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s, int i) : sock(std::move(s)), index(i) {}
  tcp::socket sock;
  int index;
  int version = 0;
  bool closed = false;
  bool dropping = false;  // a drop() waits for the queue to empty: nothing new is made meanwhile
  std::deque<std::vector<std::uint8_t>> out;
  bool writing = false;
  std::uint64_t written = 0;
  std::uint64_t queued = 0;
  std::uint64_t contract_records = 0;  // of endless answers
  std::set<std::int32_t> live;  // simulated requests still running
};

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  Impl(Options o, FrameHook h) : opt(std::move(o)), hook(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Taken over by the accepted sockets; set before any connection, so the window stays small.
    if (opt.stops_reading) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  }

  Options opt;
  FrameHook hook;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Received> received;
  std::shared_ptr<Conn> latest;  // guarded by m for reading its counters; socket on the io thread only
  std::vector<std::weak_ptr<Conn>> all;  // io thread only
  std::promise<void> ran_out;
  int connections = 0;
  int ready = 0;
  bool latest_closed = false;
  std::mt19937 rng{12345};

  // --- io thread --------------------------------------------------------------------------------

  void queue(const std::shared_ptr<Conn>& c, std::vector<std::uint8_t> bytes) {
    if (c->closed) return;
    {
      std::lock_guard lk(m);
      c->queued += bytes.size();
    }
    c->out.push_back(std::move(bytes));
    if (!c->writing) write_next(c);
  }

  void write_next(const std::shared_ptr<Conn>& c) {
    if (c->out.empty() || c->closed) {
      c->writing = false;
      return;
    }
    c->writing = true;
    asio::async_write(c->sock, asio::buffer(c->out.front()),
                      [self = shared_from_this(), c](boost::system::error_code ec, std::size_t n) {
                        {
                          std::lock_guard lk(self->m);
                          c->written += n;
                          c->queued -= c->out.front().size();
                        }
                        c->out.pop_front();
                        if (ec) {
                          self->close(c);
                          return;
                        }
                        self->write_next(c);
                      });
  }

  void close(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    c->sock.shutdown(tcp::socket::shutdown_both, ignored);
    c->sock.close(ignored);
    std::lock_guard lk(m);
    if (c == latest) latest_closed = true;
    cv.notify_all();
  }

  // Closes once everything queued has gone out.
  asio::awaitable<void> close_after_flush(std::shared_ptr<Conn> c) {
    asio::steady_timer t(io);
    while (!c->closed && (c->writing || !c->out.empty())) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kTupleAwaitable);
    }
    close(c);
  }

  Fields err_fields(int version, std::int32_t id, std::int32_t code, std::string text) const {
    Fields f{"4", "2", num(std::int64_t{id}), num(std::int64_t{code}), std::move(text)};
    if (version >= 166) f.push_back("");  // advanced order reject JSON
    return f;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTupleAwaitable);
      if (ec) co_return;
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(m);
        c = std::make_shared<Conn>(std::move(sock), ++connections);
        latest = c;
        latest_closed = false;
      }
      all.push_back(c);
      asio::co_spawn(io, serve(c), asio::detached);
    }
  }

  asio::awaitable<bool> read_frame(const std::shared_ptr<Conn>& c, std::vector<std::uint8_t>& payload) {
    std::uint8_t h[4];
    if (auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(h), kTupleAwaitable); ec) co_return false;
    const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    if (len > (1u << 24)) co_return false;
    payload.resize(len);
    if (auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(payload), kTupleAwaitable); ec) co_return false;
    co_return true;
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    std::uint8_t api[4];
    std::vector<std::uint8_t> payload;
    if (auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(api), kTupleAwaitable);
        ec || std::string_view(reinterpret_cast<char*>(api), 4) != std::string_view("API\0", 4) ||
        !co_await read_frame(c, payload)) {
      close(c);
      co_return;
    }
    const int client_max = client_max_version(std::string(payload.begin(), payload.end()));
    if (opt.silent) {
      while (co_await read_frame(c, payload)) {
      }
      close(c);
      co_return;
    }
    // Never 201 or more: from there the framing of message ids changes.
    c->version = opt.forced_version ? opt.forced_version : std::min({client_max, opt.max_version, 200});
    queue(c, encode({num(std::int64_t{c->version}), "20240115 10:00:00 EST"}));

    bool started = false;
    while (co_await read_frame(c, payload)) {
      Fields f = split_fields(payload);
      {
        std::lock_guard lk(m);
        received.push_back({c->index, f});
        cv.notify_all();
      }
      if (hook) hook(Received{c->index, f});
      if (f.empty()) continue;
      if (!started && f[0] == "71") {
        started = true;
        const std::int32_t client_id = f.size() > 2 ? parse_int(f[2], -1) : -1;
        if (opt.refused_client_ids.count(client_id)) {
          queue(c, encode(err_fields(c->version, -1, 326,
                                     "Unable to connect as the client id is already in use. Retry with a unique client id.")));
          co_await close_after_flush(c);
          co_return;
        }
        if (opt.close_in_handshake) {
          close(c);
          co_return;
        }
        queue(c, encode({"15", "1", opt.accounts}));
        queue(c, encode({"9", "1", "1"}));
        queue(c, encode(err_fields(c->version, -1, 2104, "Market data farm connection is OK:usfarm")));
        queue(c, encode(err_fields(c->version, -1, 2106, "HMDS data farm connection is OK:ushmds")));
        queue(c, encode(err_fields(c->version, -1, 2158, "Sec-def data farm connection is OK:secdefnj")));
        {
          std::lock_guard lk(m);
          ++ready;
          cv.notify_all();
        }
        if (opt.stops_reading) co_return;  // the socket stays open with the connection
        continue;
      }
      on_request(c, f);
    }
    close(c);
  }

  void on_request(const std::shared_ptr<Conn>& c, const Fields& f) {
    const std::string& id = f[0];
    const auto req_at = [&](std::size_t i) { return f.size() > i ? parse_int(f[i], -1) : -1; };
    if (id == "9") {
      const std::int32_t req = req_at(2);
      if (!opt.answer_contract_details) return;
      if (opt.endless_contract_data) {
        asio::co_spawn(io, endless_contract_data(c, req, f.size() > 4 ? f[4] : "DEMO"), asio::detached);
        return;
      }
      if (opt.contract_error) {
        queue(c, encode(err_fields(c->version, req, opt.contract_error,
                                   "No security definition has been found for the request")));
        return;
      }
      std::vector<Company> companies = opt.companies;
      if (opt.simulate && companies.empty()) companies.push_back(simulated_company(f.size() > 4 ? f[4] : "DEMO"));
      for (const Company& co : companies) queue(c, encode(contract_data_fields(c->version, req, co)));
      queue(c, encode({"52", "1", num(std::int64_t{req})}));
      return;
    }
    if (opt.depth_list_feed && id == "10") {
      for (const Fields& a : depth_list_feed(req_at(2))) queue(c, encode(a));
      return;
    }
    if (opt.scripted) {
      const std::int32_t req = id == "97" ? req_at(1) : req_at(2);
      for (const Fields& a : scripted_answers(id, req)) queue(c, encode(a));
      return;
    }
    if (!opt.simulate) return;
    if (id == "10") start_sim(c, req_at(2), &Impl::sim_depth);
    else if (id == "97") start_sim(c, req_at(1), &Impl::sim_trades);
    else if (id == "1") start_sim(c, req_at(2), &Impl::sim_market_data);
    else if (id == "11" || id == "2") c->live.erase(req_at(2));
    else if (id == "98") c->live.erase(req_at(1));
  }

  // One record after another while the client takes them, never the end marker.
  asio::awaitable<void> endless_contract_data(std::shared_ptr<Conn> c, std::int32_t req, std::string symbol) {
    constexpr std::uint64_t kQueuedAtMost = 256 * 1024;
    Company co{symbol, "Endless Holdings " + std::string(opt.endless_long_name, 'x'), "Industrial", "Machinery"};
    const std::vector<std::uint8_t> frame = encode(contract_data_fields(c->version, req, co));
    asio::steady_timer t(io);
    while (!c->closed && !c->dropping) {
      std::uint64_t queued;
      {
        std::lock_guard lk(m);
        queued = c->queued;
      }
      if (queued >= kQueuedAtMost) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(kTupleAwaitable);
        continue;
      }
      queue(c, frame);
      std::lock_guard lk(m);
      ++c->contract_records;
      cv.notify_all();
    }
  }

  // --- simulator --------------------------------------------------------------------------------

  using SimFn = asio::awaitable<void> (Impl::*)(std::shared_ptr<Conn>, std::int32_t);

  void start_sim(const std::shared_ptr<Conn>& c, std::int32_t req, SimFn fn) {
    c->live.insert(req);
    asio::co_spawn(io, (this->*fn)(c, req), asio::detached);
  }

  double mid = 100.0;
  double volume = 0.0;
  double notional = 0.0;

  asio::awaitable<bool> tick(const std::shared_ptr<Conn>& c, std::int32_t req, std::chrono::milliseconds every) {
    asio::steady_timer t(io);
    t.expires_after(every);
    co_await t.async_wait(kTupleAwaitable);
    co_return !c->closed && c->live.count(req);
  }

  // The simulated book of one depth request, as the gateway's lists: side 0 the asks, rising down
  // the list, side 1 the bids, falling, in whole cents. Every row sent keeps it consistent, so a
  // client that keeps the lists never sees it crossed or locked, not even between two rows.
  struct SimLevel {
    std::int64_t cents = 0;
    int size = 0;
    int venue = 0;
  };
  struct SimBook {
    std::vector<SimLevel> side[2];
  };
  static constexpr std::size_t kSimRows = 10;
  static constexpr std::size_t kSimFewestRows = 5;

  // Sends one row and applies it to `book` as a gateway's list moves.
  void sim_send(const std::shared_ptr<Conn>& c, std::int32_t req, SimBook& book, int op, int side, std::size_t at,
                SimLevel level) {
    static const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
    std::vector<SimLevel>& rows = book.side[side];
    if (op == 2) {
      level = rows[at];
      rows.erase(rows.begin() + static_cast<long>(at));
    } else if (op == 1) {
      rows[at] = level;
    } else {
      rows.insert(rows.begin() + static_cast<long>(at), level);
      if (rows.size() > kSimRows) rows.pop_back();  // what the client drops past its last row
    }
    queue(c, encode(depth_row_mm_fields(req, static_cast<int>(at), venues[level.venue], op, side,
                                        static_cast<double>(level.cents) / 100.0, num(std::int64_t{100 * level.size}),
                                        true)));
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
  SimLevel sim_level(std::int64_t cents) { return SimLevel{cents, pick(1, 30), pick(0, 4)}; }

  // One change of the market: a new size, a level added at the top or inside, a level taken out
  // at the top or inside, or the price moving through the best level; then each side refilled at
  // its end. `dir` is +1 for the asks (prices rise down the list), -1 for the bids.
  void sim_change(const std::shared_ptr<Conn>& c, std::int32_t req, SimBook& book) {
    const int side = pick(0, 1);
    const int dir = side == 0 ? 1 : -1;
    std::vector<SimLevel>& rows = book.side[side];
    std::vector<SimLevel>& other = book.side[1 - side];
    const int what = pick(0, 99);
    if (what < 45) {
      const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(rows.size()) - 1));
      SimLevel level = rows[at];
      level.size = pick(1, 30);
      sim_send(c, req, book, 1, side, at, level);
    } else if (what < 60) {
      // A level inside, where two neighbours leave a price between them.
      std::vector<std::size_t> gaps;
      for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        if ((rows[i + 1].cents - rows[i].cents) * dir > 1) gaps.push_back(i + 1);
      if (!gaps.empty()) {
        const std::size_t at = gaps[static_cast<std::size_t>(pick(0, static_cast<int>(gaps.size()) - 1))];
        sim_send(c, req, book, 0, side, at, sim_level(rows[at - 1].cents + dir));
      }
    } else if (what < 70) {
      // A better price at the top, while it stays off the other side's best by a cent at least.
      const std::int64_t better = rows.front().cents - dir;
      if ((other.front().cents - better) * dir < 0) sim_send(c, req, book, 0, side, 0, sim_level(better));
    } else if (what < 85) {
      if (rows.size() > kSimFewestRows) {
        const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(rows.size()) - 1));
        sim_send(c, req, book, 2, side, at, {});
      }
    } else if (rows.size() > kSimFewestRows) {
      // The price moves through this side's best level: it goes, and the other side's new best
      // takes its price, which the next level of this side still clears.
      const std::int64_t through = rows.front().cents;
      sim_send(c, req, book, 2, side, 0, {});
      sim_send(c, req, book, 0, 1 - side, 0, sim_level(through));
    }
    for (int s = 0; s < 2; ++s) {
      std::vector<SimLevel>& r = book.side[s];
      const int d = s == 0 ? 1 : -1;
      while (r.size() < kSimRows && r.back().cents + d > 0) sim_send(c, req, book, 0, s, r.size(), sim_level(r.back().cents + d));
    }
    mid = static_cast<double>(book.side[0].front().cents + book.side[1].front().cents) / 200.0;
  }

  asio::awaitable<void> sim_depth(std::shared_ptr<Conn> c, std::int32_t req) {
    SimBook book;
    const auto centre = static_cast<std::int64_t>(std::llround(mid * 100.0));
    for (int side = 0; side < 2; ++side)
      for (std::size_t pos = 0; pos < kSimRows; ++pos) {
        const std::int64_t step = static_cast<std::int64_t>(pos) + 1;
        sim_send(c, req, book, 0, side, pos, sim_level(side == 0 ? centre + step : std::max<std::int64_t>(1, centre - step)));
      }
    while (co_await tick(c, req, std::chrono::milliseconds(50)))
      for (int k = pick(1, 3); k > 0; --k) sim_change(c, req, book);
  }

  asio::awaitable<void> sim_trades(std::shared_ptr<Conn> c, std::int32_t req) {
    static const char* const venues[] = {"NASDAQ", "ARCA", "NYSE", "BATS", "IEX"};
    while (co_await tick(c, req, std::chrono::milliseconds(250))) {
      const double price = mid + 0.01 * std::uniform_int_distribution<int>(-1, 1)(rng);
      const double size = 100.0 * std::uniform_int_distribution<int>(1, 5)(rng);
      volume += size;
      notional += size * price;
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      queue(c, encode({"99", num(std::int64_t{req}), "2", num(std::int64_t{now}), num(price), num(size), "0",
                       venues[std::uniform_int_distribution<int>(0, 4)(rng)], ""}));
    }
  }

  asio::awaitable<void> sim_market_data(std::shared_ptr<Conn> c, std::int32_t req) {
    while (co_await tick(c, req, std::chrono::milliseconds(500))) {
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      queue(c, encode({"2", "6", num(std::int64_t{req}), "8", num(volume / 100.0)}));
      const double vwap = volume > 0 ? notional / volume : mid;
      queue(c, encode({"46", "6", num(std::int64_t{req}), "48",
                       num(mid) + ";100;" + num(std::int64_t{now_ms}) + ";" + num(volume) + ";" + num(vwap) + ";true"}));
    }
  }

  // --- layouts ----------------------------------------------------------------------------------

  Fields depth_row_mm_fields(std::int32_t req, int position, std::string mm, int op, int side, double price,
                             std::string size, bool smart) const {
    return {"13", "1", num(std::int64_t{req}), num(std::int64_t{position}), std::move(mm), num(std::int64_t{op}),
            num(std::int64_t{side}), num(price), std::move(size), smart ? "1" : "0"};
  }

  Fields contract_data_fields(int /*version*/, std::int32_t req, const Company& co) const {
    // The layout of versions 164 to 181: no version field, no last trade date, no fund fields.
    return {"10", num(std::int64_t{req}), co.symbol, "STK", "", "0", "", "SMART", "USD", co.symbol, "NMS", "NMS",
            num(std::int64_t{co.con_id}), "0.01", "", "ACTIVETIM,AD,ALERT,LMT,MKT", "SMART,NASDAQ,ARCA,BATS",
            "1", "0", co.long_name, "NASDAQ", "", co.industry, co.category, "", "US/Eastern",
            "20240115:0400-20240115:2000", "20240115:0930-20240115:1600", "", "",
            "0",  // sec id list count
            "1", "", "", "26,26,26", "", "COMMON", "1", "1", "100"};
  }
};

Gateway::Gateway(Options options, FrameHook hook)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hook))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] {
    impl->io.run();
    impl->ran_out.set_value();
  });
}

Gateway::~Gateway() {
  auto ran_out = impl_->ran_out.get_future();
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->all)
      if (auto c = weak.lock()) impl->close(c);
  });
  // Every coroutine ends once its socket is closed; letting them finish frees their frames, which
  // hold the gateway. Whatever still runs after a grace period is cut off.
  if (ran_out.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    asio::post(impl_->io, [impl = impl_] { impl->io.stop(); });
  impl_->thread.join();
}

std::uint16_t Gateway::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string Gateway::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<Received> Gateway::received() const {
  std::lock_guard lk(impl_->m);
  return impl_->received;
}

std::optional<Fields> Gateway::wait_for(std::string_view id, std::size_t nth, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->m);
  std::optional<Fields> found;
  impl_->cv.wait_for(lk, deadline, [&] {
    std::size_t seen = 0;
    for (const Received& r : impl_->received)
      if (!r.fields.empty() && r.fields[0] == id && seen++ == nth) {
        found = r.fields;
        return true;
      }
    return false;
  });
  return found;
}

bool Gateway::wait_ready(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->ready >= n; });
}

bool Gateway::wait_closed(std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->latest && impl_->latest_closed; });
}

int Gateway::version() const {
  std::lock_guard lk(impl_->m);
  return impl_->latest ? impl_->latest->version : 0;
}

void Gateway::send(const Fields& fields) { send_raw(encode(fields)); }

void Gateway::send_raw(std::vector<std::uint8_t> bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(impl_->m);
    c = impl_->latest;
  }
  if (!c) return;
  asio::post(impl_->io, [impl = impl_, c, b = std::move(bytes)]() mutable { impl->queue(c, std::move(b)); });
}

void Gateway::drop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(impl_->m);
    c = impl_->latest;
  }
  if (c)
    asio::post(impl_->io, [impl = impl_, c] {
      c->dropping = true;
      asio::co_spawn(impl->io, impl->close_after_flush(c), asio::detached);
    });
}

void Gateway::break_framing(BadFraming how) {
  std::vector<std::uint8_t> row = encode(depth_row(1, 0, 0, 1, 10.0, "100"));
  switch (how) {
    case BadFraming::Oversize:
      send_raw({0x00, 0x40, 0x00, 0x01, '1', '2', 0});  // 4 MiB + 1
      break;
    case BadFraming::ZeroLength: {
      std::vector<std::uint8_t> bytes{0, 0, 0, 0};
      bytes.insert(bytes.end(), row.begin(), row.end());
      send_raw(std::move(bytes));
      break;
    }
    case BadFraming::CloseMidFrame:
      row.resize(row.size() / 2);
      send_raw(std::move(row));
      drop();
      break;
  }
}

std::uint64_t Gateway::contract_records_sent() const {
  std::lock_guard lk(impl_->m);
  return impl_->latest ? impl_->latest->contract_records : 0;
}

bool Gateway::wait_contract_records(std::uint64_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->latest && impl_->latest->contract_records >= n; });
}

std::uint64_t Gateway::written_bytes() const {
  std::lock_guard lk(impl_->m);
  return impl_->latest ? impl_->latest->written : 0;
}

std::uint64_t Gateway::queued_bytes() const {
  std::lock_guard lk(impl_->m);
  return impl_->latest ? impl_->latest->queued : 0;
}

Fields Gateway::depth_row(std::int32_t req, int position, int operation, int side, double price, std::string size) const {
  return {"12", "1", num(std::int64_t{req}), num(std::int64_t{position}), num(std::int64_t{operation}),
          num(std::int64_t{side}), num(price), std::move(size)};
}

Fields Gateway::depth_row_mm(std::int32_t req, int position, std::string market_maker, int operation, int side,
                             double price, std::string size, bool smart_depth) const {
  return impl_->depth_row_mm_fields(req, position, std::move(market_maker), operation, side, price, std::move(size),
                                    smart_depth);
}

Fields Gateway::tick_price(std::int32_t req, int tick_type, double price, std::string size) const {
  return {"1", "6", num(std::int64_t{req}), num(std::int64_t{tick_type}), num(price), std::move(size), "0"};
}

Fields Gateway::tick_size(std::int32_t req, int tick_type, std::string size) const {
  return {"2", "6", num(std::int64_t{req}), num(std::int64_t{tick_type}), std::move(size)};
}

Fields Gateway::tick_string(std::int32_t req, int tick_type, std::string text) const {
  return {"46", "6", num(std::int64_t{req}), num(std::int64_t{tick_type}), std::move(text)};
}

Fields Gateway::tick_generic(std::int32_t req, int tick_type, double value) const {
  return {"45", "6", num(std::int64_t{req}), num(std::int64_t{tick_type}), num(value)};
}

Fields Gateway::trade_print(std::int32_t req, std::int64_t unix_time, double price, std::string size,
                            std::string exchange) const {
  return {"99", num(std::int64_t{req}), "2", num(unix_time), num(price), std::move(size), "0", std::move(exchange), ""};
}

Fields Gateway::error(std::int32_t id, std::int32_t code, std::string text) const {
  return impl_->err_fields(version(), id, code, std::move(text));
}

Fields Gateway::contract_data(std::int32_t req, const Company& company) const {
  return impl_->contract_data_fields(version(), req, company);
}

Fields Gateway::contract_data_end(std::int32_t req) const { return {"52", "1", num(std::int64_t{req})}; }

std::vector<std::uint8_t> Gateway::encode(const Fields& fields) {
  std::vector<std::uint8_t> out(4);
  for (const std::string& f : fields) {
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(0);
  }
  const auto len = static_cast<std::uint32_t>(out.size() - 4);
  out[0] = static_cast<std::uint8_t>(len >> 24);
  out[1] = static_cast<std::uint8_t>(len >> 16);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  return out;
}

std::vector<Fields> scripted_answers(const std::string& request, std::int32_t req) {
  const std::string r = std::to_string(req);
  if (request == "10")
    return {{"13", "1", r, "0", "ARCA", "0", "1", "189.5", "300", "1"}, {"12", "1", r, "1", "0", "0", "189.52", "200"}};
  if (request == "97") return {{"99", r, "2", "1705329000", "189.51", "100", "0", "NYSE", ""}};
  if (request == "1")
    return {{"2", "6", r, "8", "138951"},
            {"46", "6", r, "48", "189.51;100;1705329000000;138951;189.4987;true"},
            {"1", "6", r, "1", "189.49", "500", "1"}};
  return {};
}

std::vector<Fields> depth_list_feed(std::int32_t req) {
  const std::string r = std::to_string(req);
  // op 0 insert, 1 update, 2 delete; side 0 ask, 1 bid. An L2 row carries its exchange, a plain
  // row none.
  const auto l2 = [&](int pos, const char* mm, int op, int side, double price, int size) {
    return Fields{"13", "1", r, num(std::int64_t{pos}), mm, num(std::int64_t{op}), num(std::int64_t{side}), num(price),
                  num(std::int64_t{size}), "1"};
  };
  const auto plain = [&](int pos, int op, int side, double price, int size) {
    return Fields{"12", "1", r, num(std::int64_t{pos}), num(std::int64_t{op}), num(std::int64_t{side}), num(price),
                  num(std::int64_t{size})};
  };
  std::vector<Fields> feed = {
      l2(0, "NSDQ", 0, 0, 12.35, 400), l2(1, "ARCA", 0, 0, 12.36, 700), l2(2, "IEX", 0, 0, 12.38, 900),
      l2(1, "ARCA", 2, 0, 12.36, 700),  // a delete in the middle
      l2(2, "NSDQ", 0, 0, 12.40, 250),  // an insert at the end: 12.35, 12.38, 12.40
      l2(0, "EDGX", 0, 0, 12.34, 100),  // an insert at the top
      plain(9, 1, 0, 12.45, 300),       // an update past the end: added at the end
      plain(8, 2, 0, 12.45, 300),       // a delete past the end: nothing
      l2(0, "EDGX", 2, 0, 12.34, 100),  // a delete at the top
  };
  // A full bid side, then an insert at its top (its last row drops), one in its middle, a delete in
  // its middle, an insert past its end (added at the end once there is room) and an update.
  for (int i = 0; i < 10; ++i) feed.push_back(l2(i, i % 2 ? "ARCA" : "NSDQ", 0, 1, 12.30 - 0.01 * i, 100 * (i + 1)));
  feed.push_back(l2(0, "IEX", 0, 1, 12.31, 500));
  feed.push_back(l2(4, "BATS", 0, 1, 12.275, 50));
  feed.push_back(l2(2, "ARCA", 2, 1, 12.29, 200));
  feed.push_back(plain(15, 0, 1, 12.10, 10));
  feed.push_back(l2(3, "BATS", 1, 1, 12.275, 333));
  return feed;
}

Company simulated_company(const std::string& symbol) {
  return Company{symbol, symbol + " Simulated Holdings Inc", "Technology", "Computers", 1000001};
}

}  // namespace fake_tws
