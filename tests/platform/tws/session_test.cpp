// The session over loopback TCP against the fake gateway: connect outcomes, the exact requests,
// streams kept apart, back-pressure, cancel on release and the end of every stream when the
// connection goes.
#include "tws/session.hpp"

#include "fake_tws/gateway.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "test_support/process_sockets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of live heap bytes (their malloc replaces glibc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace std::chrono_literals;
using fake_tws::Fields;

class TwsSession : public ::testing::Test {
 public:
  rt::Runtime runtime{4};

  template <class F>
  auto run(F&& body, std::chrono::milliseconds limit = 60s) {
    using T = typename decltype(body())::value_type;
    if constexpr (std::is_void_v<T>) {
      if (!rt::block_on(runtime.executor(), rt::timeout(limit, body()))) throw std::runtime_error("test task timed out");
    } else {
      auto v = rt::block_on(runtime.executor(), rt::timeout(limit, body()));
      if (!v) throw std::runtime_error("test task timed out");
      return std::move(*v);
    }
  }

  tws::Result<tws::Session> connect(const fake_tws::Gateway& gw, std::int32_t client_id = 1100,
                                    tws::ConnectOptions options = {}) {
    const std::string address = gw.address();
    return run([&]() -> rt::Task<tws::Result<tws::Session>> {
      co_return co_await tws::connect(runtime.executor(), address, client_id, options);
    });
  }

  // The stream most cases here watch: AAPL at 10 rows, smart depth.
  tws::Result<tws::DepthStream> aapl_depth(tws::Session& s) {
    return run([&]() -> rt::Task<tws::Result<tws::DepthStream>> {
      co_return co_await s.market_depth(tws::stock_contract("AAPL"), 10, true);
    });
  }

  template <class Item>
  Item next(tws::Stream<Item>& s) {
    return run([&]() -> rt::Task<Item> { co_return co_await s.next(); });
  }
};

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Log lines carry no notification, so this polls a condition until its deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The WARN lines of the TWS layer.
std::vector<std::string> tws_warnings(const qlog::Capture& capture) {
  std::vector<std::string> out;
  for (const qlog::Line& l : capture.lines())
    if (l.target == "quillon::tws" && l.level == spdlog::level::warn) out.push_back(l.message);
  return out;
}

// The send buffer of a machine with small socket buffers: on loopback the kernel grows it to
// megabytes, which small requests take long to fill.
void shrink_send_buffer(std::uint16_t port) {
  const int bytes = 16 * 1024;
  for (const int fd : quillon::testing::client_fds_to(port)) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Heap bytes in use by the whole process right now.
std::int64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

// The highest heap use above the level at its start, sampled on a thread of its own until stopped.
class HeapPeak {
 public:
  HeapPeak() : base_(live_heap_bytes()), thread_([this] {
    while (!stop_.load()) {
      const std::int64_t now = live_heap_bytes() - base_;
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(1ms);
    }
  }) {}
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  std::int64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  const std::int64_t base_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

// Until what the kernel has taken from the gateway stops growing: the client, with nobody taking
// its rows, has stopped reading. There is no event for a socket that stopped moving, so the count
// is sampled until two readings agree.
bool writes_level_off(fake_tws::Gateway& gw, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t before = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    const std::uint64_t now = gw.written_bytes();
    if (now > 0 && now == before) return true;
    before = now;
  }
  return false;
}

TEST_F(TwsSession, ConnectsAndIsReadyForRequests) {
  fake_tws::Gateway gw;
  auto s = connect(gw, 1100);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->server_version(), 178);
  EXPECT_EQ(s->client_id(), 1100);
  EXPECT_EQ(s->managed_accounts(), "DU1234567");
  EXPECT_TRUE(s->is_connected());
  EXPECT_EQ(gw.wait_for("71"), (Fields{"71", "2", "1100", ""}));
}

TEST_F(TwsSession, ConnectFailuresSayWhatTheClientIdRetryNeeds) {
  // A port nobody listens on: bound, then closed again.
  std::uint16_t dead_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    fake_tws::Options options;
    const char* must_contain;
    bool retryable;  // holds "326", "already in use" or "early eof"
  };
  fake_tws::Options refused;
  refused.refused_client_ids = {1100};
  fake_tws::Options closes;
  closes.close_in_handshake = true;
  fake_tws::Options old_version;
  old_version.forced_version = 150;
  fake_tws::Options new_version;
  new_version.forced_version = 190;
  fake_tws::Options silent;
  silent.silent = true;
  const std::vector<Case> cases = {
      {"client id in use", refused, "already in use", true},
      {"closed during the handshake", closes, "early eof", true},
      {"version below ours", old_version, "API version 150", false},
      {"version above ours", new_version, "API version 190", false},
      {"no answer in time", silent, "within 0.5 s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tws::Gateway gw(c.options);
    tws::ConnectOptions opt;
    opt.handshake_timeout = 500ms;
    auto s = connect(gw, 1100, opt);
    ASSERT_FALSE(s);
    const std::string& text = s.error().message();
    EXPECT_TRUE(has(text, c.must_contain)) << text;
    EXPECT_EQ(has(text, "326") || has(text, "already in use") || has(text, "early eof"), c.retryable) << text;
    if (!c.options.refused_client_ids.empty()) {
      EXPECT_TRUE(has(text, "326")) << text;
    }
  }

  const auto fails_plainly = [&](std::string address, const char* part) {
    SCOPED_TRACE(address);
    auto s = run([&]() -> rt::Task<tws::Result<tws::Session>> {
      co_return co_await tws::connect(runtime.executor(), address, 1100);
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(has(s.error().message(), part)) << s.error().message();
    EXPECT_FALSE(has(s.error().message(), "326") || has(s.error().message(), "early eof"));
  };
  fails_plainly("127.0.0.1:" + std::to_string(dead_port), "cannot connect to the gateway");
  fails_plainly("127.0.0.1", "expected host:port");
  fails_plainly("127.0.0.1:99999", "expected host:port");
}

TEST_F(TwsSession, RequestsCarryTheExactFieldsWithAFreshIdEach) {
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  const auto aapl = tws::stock_contract("AAPL");
  auto body = [&]() -> rt::Task<std::vector<std::int32_t>> {
    auto depth = co_await s->market_depth(aapl, 10, true);
    auto trades = co_await s->tick_by_tick(aapl, "AllLast", 0, false);
    auto md = co_await s->market_data(aapl, "233", false, false);
    co_return std::vector<std::int32_t>{depth->request_id(), trades->request_id(), md->request_id()};
  };
  const auto ids = run(body);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  const auto id = [&](int k) { return std::to_string(ids[static_cast<std::size_t>(k)]); };
  EXPECT_EQ(gw.wait_for("10"),
            (Fields{"10", "5", id(0), "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}));
  EXPECT_EQ(gw.wait_for("97"),
            (Fields{"97", id(1), "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "AllLast", "0", "0"}));
  EXPECT_EQ(gw.wait_for("1"), (Fields{"1", "11", id(2), "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "",
                                      "", "0", "233", "0", "0", ""}));
  // The streams were released at the end of the task: each request is cancelled, depth with its
  // smart-depth flag.
  EXPECT_EQ(gw.wait_for("11"), (Fields{"11", "1", id(0), "1"}));
  EXPECT_EQ(gw.wait_for("98"), (Fields{"98", id(1)}));
  EXPECT_EQ(gw.wait_for("2"), (Fields{"2", "2", id(2)}));
}

TEST_F(TwsSession, DepthStreamDeliversRowsAndGatewayMessagesInOrder) {
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  auto depth = aapl_depth(*s);
  ASSERT_TRUE(depth);
  ASSERT_TRUE(gw.wait_for("10"));
  const std::int32_t r = depth->request_id();
  gw.send(gw.depth_row_mm(r, 0, "ARCA", 0, 1, 189.5, "300", true));
  gw.send(gw.depth_row(r, 1, 1, 0, 189.52, "0.5"));
  gw.send(gw.error(r, 2104, "Market data farm connection is OK:usfarm"));
  gw.send(gw.error(r, 317, "Market depth data has been RESET. Please empty deep book contents before applying any new entries."));
  gw.send({"12", "1", std::to_string(r), "2", "2", "1", "not-a-price", "1"});  // a frame we cannot read
  gw.send({"777", "1", std::to_string(r)});                                    // unknown: skipped
  gw.send(gw.error(-1, 2106, "HMDS data farm connection is OK:ushmds"));         // the session's, not the stream's
  gw.send(gw.depth_row_mm(r + 100, 0, "X", 0, 0, 1, "1", true));               // not ours
  gw.send(gw.depth_row_mm(r, 2, "N\xff" "SDQ", 2, 0, 190.0, "", true));

  EXPECT_EQ(std::get<tws::DepthRowMm>(next(*depth)), (tws::DepthRowMm{0, "ARCA", 0, 1, 189.5, 300, true}));
  EXPECT_EQ(std::get<tws::DepthRow>(next(*depth)), (tws::DepthRow{1, 1, 0, 189.52, 0.5}));
  EXPECT_EQ(std::get<tws::GatewayMessage>(next(*depth)).code, 2104);
  auto reset = std::get<tws::GatewayMessage>(next(*depth));
  EXPECT_EQ(reset.code, 317);
  EXPECT_TRUE(has(reset.describe(), "317: Market depth data has been RESET."));
  EXPECT_TRUE(has(std::get<tws::Failure>(next(*depth)).message, "field 6 (price) is not a number"));
  auto last = std::get<tws::DepthRowMm>(next(*depth));
  EXPECT_EQ(last.market_maker, "N\xEF\xBF\xBDSDQ");
  EXPECT_TRUE(std::isnan(last.size));
}

TEST_F(TwsSession, TradeAndMarketDataStreams) {
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  auto trades = run([&]() -> rt::Task<tws::Result<tws::TradeStream>> {
    co_return co_await s->tick_by_tick(tws::stock_contract("AAPL"), "AllLast", 0, false);
  });
  auto md = run([&]() -> rt::Task<tws::Result<tws::MarketDataStream>> {
    co_return co_await s->market_data(tws::stock_contract("AAPL"), "233", false, false);
  });
  ASSERT_TRUE(trades && md);
  ASSERT_TRUE(gw.wait_for("1"));
  const std::int32_t t = trades->request_id(), m = md->request_id();
  gw.send(gw.trade_print(t, 1705311000, 12.34, "100", "NYSE"));
  gw.send({"99", std::to_string(t), "3", "1705311000", "1", "2", "3", "4", "0"});  // bid/ask: skipped
  gw.send(gw.error(t, 10189, "Failed to request tick-by-tick data"));
  gw.send(gw.tick_size(m, 8, "5000"));
  gw.send(gw.tick_price(m, 1, 12.3, "100"));
  gw.send(gw.tick_string(m, 48, "12.34;100;1705311000000;5000;12.4987;true"));
  gw.send(gw.tick_generic(m, 49, 0));
  gw.send(gw.error(m, 10167, "Requested market data is not subscribed. Displaying delayed market data."));

  auto print = std::get<tws::TradePrint>(next(*trades));
  EXPECT_EQ(print.time.time_since_epoch().count(), 1705311000);
  EXPECT_EQ(print.price, 12.34);
  EXPECT_EQ(print.size, 100);
  EXPECT_EQ(print.exchange, "NYSE");
  EXPECT_EQ(std::get<tws::GatewayMessage>(next(*trades)).code, 10189);

  EXPECT_EQ(std::get<tws::SizeTick>(next(*md)), (tws::SizeTick{8, 5000}));
  EXPECT_EQ(std::get<tws::OtherMarketData>(next(*md)), (tws::OtherMarketData{1, 1}));
  EXPECT_EQ(std::get<tws::TextTick>(next(*md)).text, "12.34;100;1705311000000;5000;12.4987;true");
  EXPECT_EQ(std::get<tws::OtherMarketData>(next(*md)), (tws::OtherMarketData{45, 49}));
  EXPECT_EQ(std::get<tws::GatewayMessage>(next(*md)).code, 10167);
}

TEST_F(TwsSession, ContractDetailsGatherEveryRecordUpToTheEndMarker) {
  const fake_tws::Company apple{"AAPL", "APPLE INC", "Technology", "Computers", 265598};
  const fake_tws::Company other{"AAPL", "APPLE HOSPITALITY", "Financial", "REITS", 1};
  const fake_tws::Company third{"AAPL", "THIRD", "", "", 2};
  struct Case {
    const char* name;
    std::vector<fake_tws::Company> companies;
    std::int32_t error;
  };
  for (const Case& c : std::vector<Case>{{"none", {}, 0}, {"one", {apple}, 0}, {"three", {apple, other, third}, 0},
                                         {"refused", {}, 200}}) {
    SCOPED_TRACE(c.name);
    fake_tws::Options opt;
    opt.companies = c.companies;
    opt.contract_error = c.error;
    fake_tws::Gateway gw(opt);
    auto s = connect(gw);
    ASSERT_TRUE(s);
    auto details = run([&]() -> rt::Task<tws::Result<std::vector<tws::ContractDetails>>> {
      co_return co_await s->contract_details(tws::stock_contract("AAPL"));
    });
    if (c.error) {
      ASSERT_FALSE(details);
      EXPECT_TRUE(has(details.error().message(), "200: No security definition")) << details.error().message();
      continue;
    }
    ASSERT_TRUE(details) << details.error().message();
    ASSERT_EQ(details->size(), c.companies.size());
    for (std::size_t i = 0; i < c.companies.size(); ++i) {
      EXPECT_EQ((*details)[i].long_name, c.companies[i].long_name);
      EXPECT_EQ((*details)[i].industry, c.companies[i].industry);
      EXPECT_EQ((*details)[i].category, c.companies[i].category);
      EXPECT_EQ((*details)[i].contract.con_id, c.companies[i].con_id);
    }
    auto req = gw.wait_for("9");
    ASSERT_TRUE(req);
    EXPECT_EQ(Fields(req->begin() + 3, req->end()),
              (Fields{"0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}));
  }
}

// A gateway that never ends its answer: what the request gathers stays bounded, the request fails
// with a clear error, the rest of that answer is read and dropped, and the session goes on.
TEST_F(TwsSession, AContractDetailsAnswerThatNeverEndsIsBoundedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    std::size_t long_name;  // bytes of padding in every record
    std::string error;
  };
  const std::vector<Case> cases = {
      {"many small records", 0,
       "the gateway sent more than 10000 contract-details records without an end marker; the rest of its answer is "
       "ignored"},
      {"few large records", 1u << 20,
       "the gateway's contract details passed 32 MiB without an end marker; the rest of its answer is ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tws::Options opt;
    opt.endless_contract_data = true;
    opt.endless_long_name = c.long_name;
    fake_tws::Gateway gw(opt);
    auto s = connect(gw);
    ASSERT_TRUE(s);
    auto depth = aapl_depth(*s);
    ASSERT_TRUE(depth);

    HeapPeak heap;
    auto details = run([&]() -> rt::Task<tws::Result<std::vector<tws::ContractDetails>>> {
      co_return co_await s->contract_details(tws::stock_contract("AAPL"));
    });
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().message(), c.error);
    const std::uint64_t at_failure = gw.contract_records_sent();
    if (c.long_name == 0) EXPECT_GT(at_failure, tws::kMaxDetailsRecords);
    else EXPECT_GT(at_failure * c.long_name, tws::kMaxDetailsBytes);

    // As much again of the answer, then a row behind it: the row arrives, so the client read
    // through the rest of the answer, and gathered none of it.
    ASSERT_TRUE(gw.wait_contract_records(2 * at_failure));
    gw.send(gw.depth_row(depth->request_id(), 0, 0, 1, 10.0, "100"));
    EXPECT_EQ(std::get<tws::DepthRow>(next(*depth)), (tws::DepthRow{0, 0, 1, 10.0, 100}));
    const std::int64_t peak = heap.stop();
    EXPECT_LT(peak, static_cast<std::int64_t>(tws::kMaxDetailsBytes + (32u << 20))) << "heap peak " << peak;
    EXPECT_TRUE(s->is_connected());
  }
}

// Several tasks on several threads each take their own stream while the gateway interleaves them.
TEST_F(TwsSession, ConcurrentSubscriptionsAreKeptApart) {
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  constexpr int kStreams = 4, kRows = 2000;
  std::vector<tws::DepthStream> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto d = run([&]() -> rt::Task<tws::Result<tws::DepthStream>> {
      co_return co_await s->market_depth(tws::stock_contract("S" + std::to_string(i)), 10, true);
    });
    ASSERT_TRUE(d);
    streams.push_back(std::move(*d));
  }
  ASSERT_TRUE(gw.wait_for("10", kStreams - 1));
  std::vector<std::uint8_t> burst;
  for (int k = 0; k < kRows; ++k)
    for (int i = 0; i < kStreams; ++i) {
      auto f = fake_tws::Gateway::encode(gw.depth_row(streams[static_cast<std::size_t>(i)].request_id(), k, 1, i % 2,
                                                      100.0 + i, std::to_string(i)));
      burst.insert(burst.end(), f.begin(), f.end());
    }
  gw.send_raw(std::move(burst));

  std::vector<std::thread> takers;
  std::vector<int> good(kStreams, 0);
  for (int i = 0; i < kStreams; ++i)
    takers.emplace_back([&, i] {
      auto& st = streams[static_cast<std::size_t>(i)];
      for (int k = 0; k < kRows; ++k) {
        auto row = std::get<tws::DepthRow>(next(st));
        if (row.position == k && row.size == i && row.price == 100.0 + i) ++good[static_cast<std::size_t>(i)];
      }
    });
  for (auto& t : takers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(good[static_cast<std::size_t>(i)], kRows) << "stream " << i;
}

TEST_F(TwsSession, AFullQueuePausesReadingAndLosesNothing) {
  fake_tws::Gateway gw;
  tws::ConnectOptions opt;
  opt.queue_capacity = 8;
  auto s = connect(gw, 1100, opt);
  ASSERT_TRUE(s);
  auto depth = aapl_depth(*s);
  ASSERT_TRUE(depth);
  ASSERT_TRUE(gw.wait_for("10"));
  // Far more than the socket buffers of both sides can hold. The rows carry a long market-maker
  // name so that the flood is large in bytes while few in rows: bytes are what fill the buffers.
  constexpr int kRows = 50000;
  const std::string maker(300, 'M');
  std::vector<std::uint8_t> flood;
  for (int k = 0; k < kRows; ++k) {
    auto f = fake_tws::Gateway::encode(gw.depth_row_mm(depth->request_id(), k, maker, 1, 1, 100.25, "100", true));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  const std::uint64_t total = flood.size();
  gw.send_raw(std::move(flood));

  // With nobody taking rows the client stops reading: what the kernel took from the gateway
  // levels off far below what was sent, and the rest waits in the gateway.
  ASSERT_TRUE(writes_level_off(gw, 30s)) << "the gateway kept writing";
  EXPECT_LT(gw.written_bytes(), total / 2);
  EXPECT_GT(gw.queued_bytes(), 0u);

  auto take_all = [&]() -> rt::Task<int> {
    int in_order = 0;
    for (int k = 0; k < kRows; ++k) {
      auto item = co_await depth->next();
      auto* row = std::get_if<tws::DepthRowMm>(&item);
      if (row && row->position == k) ++in_order;
    }
    co_return in_order;
  };
  EXPECT_EQ(run(take_all, 280s), kRows);  // generous: a ThreadSanitizer build on a busy machine is slow
}

// A gateway that makes every row a frame of a megabyte: what waits in a stream's queue is bounded
// in bytes as well as in items, reading pauses at that bound too, and nothing is lost.
TEST_F(TwsSession, AQueueOfLargeItemsIsBoundedInBytes) {
  fake_tws::Gateway gw;
  tws::ConnectOptions opt;
  opt.queue_capacity = 96;  // rows: 96 MiB of them if only rows were counted
  auto s = connect(gw, 1100, opt);
  ASSERT_TRUE(s);
  auto depth = aapl_depth(*s);
  ASSERT_TRUE(depth);
  ASSERT_TRUE(gw.wait_for("10"));
  constexpr int kRows = 128;
  const std::string maker(1u << 20, 'M');
  for (int k = 0; k < kRows; ++k) gw.send(gw.depth_row_mm(depth->request_id(), k, maker, 1, 1, 100.25, "100", true));

  // Nobody takes rows: once the client stops reading, what the kernel took from the gateway
  // levels off. The client holds no more than that; the kernel's buffers on both sides of
  // loopback (32 MiB at most here, far less as a rule) hold the rest of it.
  ASSERT_TRUE(writes_level_off(gw, 60s)) << "the gateway kept writing";
  EXPECT_LT(gw.written_bytes(), std::uint64_t{64} << 20) << (gw.written_bytes() >> 20) << " MiB read or buffered";
  EXPECT_GT(gw.queued_bytes(), 0u);

  auto take_all = [&]() -> rt::Task<int> {
    int in_order = 0;
    for (int k = 0; k < kRows; ++k) {
      auto item = co_await depth->next();
      auto* row = std::get_if<tws::DepthRowMm>(&item);
      if (row && row->position == k && row->market_maker.size() == maker.size()) ++in_order;
    }
    co_return in_order;
  };
  EXPECT_EQ(run(take_all, 120s), kRows);
}

TEST_F(TwsSession, ADroppedConnectionEndsEveryStreamAndLaterRequestsFail) {
  fake_tws::Options opt;
  opt.answer_contract_details = false;
  fake_tws::Gateway gw(opt);
  auto s = connect(gw);
  ASSERT_TRUE(s);
  const auto aapl = tws::stock_contract("AAPL");
  auto depth = aapl_depth(*s);
  auto trades = run([&]() -> rt::Task<tws::Result<tws::TradeStream>> {
    co_return co_await s->tick_by_tick(aapl, "AllLast", 0, false);
  });
  auto md = run([&]() -> rt::Task<tws::Result<tws::MarketDataStream>> {
    co_return co_await s->market_data(aapl, "233", false, false);
  });
  ASSERT_TRUE(depth && trades && md);
  ASSERT_TRUE(gw.wait_for("1"));
  gw.send(gw.depth_row(depth->request_id(), 0, 0, 1, 10.0, "1"));

  // Contract details still waiting for their end marker when the connection goes.
  std::optional<tws::Result<std::vector<tws::ContractDetails>>> details;
  std::thread waiter([&] {
    details.emplace(run([&]() -> rt::Task<tws::Result<std::vector<tws::ContractDetails>>> {
      co_return co_await s->contract_details(aapl);
    }));
  });
  ASSERT_TRUE(gw.wait_for("9"));
  gw.drop();
  waiter.join();

  EXPECT_TRUE(std::holds_alternative<tws::DepthRow>(next(*depth)));  // what came before the drop
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*depth)));
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*depth)));  // and again
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*trades)));
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*md)));
  ASSERT_TRUE(details && !*details);
  EXPECT_TRUE(has(details->error().message(), "lost")) << details->error().message();
  EXPECT_FALSE(s->is_connected());

  auto again = aapl_depth(*s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(has(again.error().message(), "not connected")) << again.error().message();
  // Streams released after the loss send nothing.
  depth->release();
  EXPECT_FALSE(gw.wait_for("11", 0, 200ms));
}

TEST_F(TwsSession, TheLastShareClosesTheConnectionAndEndsItsStreams) {
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  auto depth = aapl_depth(*s);
  ASSERT_TRUE(depth);
  std::optional<tws::Session> first(std::move(*s));
  std::optional<tws::Session> second(*first);
  first.reset();
  gw.send(gw.depth_row(depth->request_id(), 0, 0, 1, 10.0, "1"));
  EXPECT_TRUE(std::holds_alternative<tws::DepthRow>(next(*depth)));  // still open with one share left
  second.reset();
  EXPECT_TRUE(gw.wait_closed());
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*depth)));
}

// A gateway that stops reading: the last share's release still ends the connection, after a
// bounded wait for what was queued to go out, rather than keeping it (and its socket) for good.
TEST_F(TwsSession, TheLastShareClosesTheConnectionOfAGatewayThatStoppedReading) {
  fake_tws::Options opt;
  opt.stops_reading = true;
  fake_tws::Gateway gw(opt);
  auto s = connect(gw);
  ASSERT_TRUE(s);
  ASSERT_EQ(quillon::testing::client_sockets_to(gw.port()), 1u);
  shrink_send_buffer(gw.port());
  // Far more than the gateway's few KiB of receive buffer and the client's shrunk send buffer
  // hold: the writer is left waiting for the gateway.
  constexpr int kRequests = 2000;
  run([&]() -> rt::Task<void> {
    for (int k = 0; k < kRequests; ++k) {
      auto depth = co_await s->market_depth(tws::stock_contract("AAPL"), 10, true);
      if (!depth) throw std::runtime_error(depth.error().message());
    }  // each stream released at once: a cancel queued behind its request
  });
  const auto released = std::chrono::steady_clock::now();
  { const tws::Session last(std::move(*s)); }
  EXPECT_TRUE(eventually([&] { return quillon::testing::client_sockets_to(gw.port()) == 0; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - released, tws::kReleaseFlushLimit) << "given up before its limit";
}

// Why the connection ended shows once in the user's log whenever the gateway ended it or broke the
// byte stream; every stream ends.
TEST_F(TwsSession, AConnectionTheGatewayEndsIsLoggedOnceAtWarn) {
  struct Case {
    const char* name;
    std::function<void(fake_tws::Gateway&)> act;
    std::string line;
  };
  using fake_tws::BadFraming;
  const std::vector<Case> cases = {
      {"frame over 4 MiB", [](fake_tws::Gateway& gw) { gw.break_framing(BadFraming::Oversize); },
       "Connection to the TWS gateway lost: the gateway sent a frame of 4194305 bytes, more than the 4 MiB allowed"},
      {"zero-length frame", [](fake_tws::Gateway& gw) { gw.break_framing(BadFraming::ZeroLength); },
       "Connection to the TWS gateway lost: the gateway sent a frame of length 0"},
      {"closed in the middle of a frame", [](fake_tws::Gateway& gw) { gw.break_framing(BadFraming::CloseMidFrame); },
       "Connection to the TWS gateway lost: the gateway closed the connection in the middle of a frame"},
      {"closed between frames", [](fake_tws::Gateway& gw) { gw.drop(); },
       "Connection to the TWS gateway lost: the gateway closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qlog::Capture capture;
    fake_tws::Gateway gw;
    auto s = connect(gw);
    ASSERT_TRUE(s);
    auto depth = aapl_depth(*s);
    ASSERT_TRUE(depth);
    ASSERT_TRUE(gw.wait_for("10"));
    c.act(gw);
    // Nothing after a broken length is read as a frame, the row behind a zero length included.
    EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*depth)));
    EXPECT_TRUE(gw.wait_closed());
    ASSERT_TRUE(eventually([&] { return !tws_warnings(capture).empty(); }));
    EXPECT_FALSE(s->is_connected());
    EXPECT_EQ(tws_warnings(capture), std::vector<std::string>{c.line});
  }
}

TEST_F(TwsSession, OurOwnReleaseLogsNoWarning) {
  qlog::Capture capture;
  fake_tws::Gateway gw;
  auto s = connect(gw);
  ASSERT_TRUE(s);
  auto depth = aapl_depth(*s);
  ASSERT_TRUE(depth);
  { const tws::Session last(std::move(*s)); }  // the last share goes
  EXPECT_TRUE(gw.wait_closed());
  EXPECT_TRUE(std::holds_alternative<tws::EndOfStream>(next(*depth)));
  ASSERT_TRUE(eventually([&] {
    return capture.contains(spdlog::level::debug, "quillon::tws", "Connection to the TWS gateway released");
  }));
  EXPECT_EQ(tws_warnings(capture), std::vector<std::string>{});
}

}  // namespace
