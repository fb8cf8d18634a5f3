// The depth, trade and volume subscriptions and the company lookup, against the fake gateway over
// loopback TCP: the request fields the gateway records, the mapping of its items to records, the
// log lines, and how each task ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "broker.hpp"
#include "depth_list.hpp"
#include "quillon/book.hpp"

namespace quillon::testing {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The bounds that depth sizes saturate to when their text is out of the 64-bit range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Takes a by value, appends b and returns it; used to build expected request frames from a header,
// the contract's fields and a trailing part.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares each field of a DepthUpdate in turn and tags every failure with `what`, so a failure
// names the row or size text that caused it.
void expect_update(const DepthUpdate& got, const DepthUpdate& want, const std::string& what) {
  EXPECT_EQ(got.position, want.position) << what;
  EXPECT_EQ(got.operation, want.operation) << what;
  EXPECT_EQ(got.side, want.side) << what;
  EXPECT_EQ(got.price, want.price) << what;
  EXPECT_EQ(got.size, want.size) << what;
  EXPECT_EQ(got.exchange, want.exchange) << what;
}

// The lines of the target that start with `prefix`.
std::vector<LogLine> starting_with(const Broker& b, std::string_view prefix) {
  std::vector<LogLine> out;
  // Lines are kept in capture order, so callers can check both which lines matched and their
  // order.
  for (const LogLine& l : b.lines())
    if (l.message.starts_with(prefix)) out.push_back(l);
  return out;
}

// ---- market depth ----

struct DepthBed : Broker {
  // The session comes from connected(). rx is optional so a test can reset it to drop the
  // receiver, and req holds the request id the gateway recorded for the depth request.
  tws::Session session;
  std::optional<rt::Receiver<DepthUpdate>> rx;
  std::int32_t req = 0;

  // The request id is read back from the recorded "10" frame. Waiting for the active line means a
  // test sends rows only after the subscription is running.
  DepthBed() : session(connected()) {
    rx.emplace(ibkr::subscribe_depth(ex(), session, "ABAT", 10));
    req = request_id("10");
    EXPECT_TRUE(wait_line(info, "Market depth subscription active for ABAT"));
  }
};

TEST(DepthSubscription, SendsTheStockContractAndMapsEveryRow) {
  DepthBed b;
  // The recorded request is "10", "5", the request id, the stock's contract fields, then "10" (the
  // row count passed in), "1" and an empty field.
  EXPECT_EQ(*b.gateway.wait_for("10"),
            concat(concat({"10", "5", std::to_string(b.req)}, stock_fields("ABAT")), {"10", "1", ""}));
  EXPECT_TRUE(b.has(info, "Subscribing to market depth for ABAT (10 rows, smart_depth=true)"));

  struct Row {
    int position, operation, side;
    double price;
    std::string size;
    std::optional<std::string> market_maker;  // nullopt: a row without one
    DepthUpdate expected;
  };
  using Op = DepthOperation;
  // In the table below, side 1 maps to a bid and every other side tried (0, 2, -1) to an ask.
  // Operation 0 inserts, 2 deletes with price and size zeroed, and 1, 3 and -1 update. Sizes lose
  // their fraction toward zero (99.9 gives 99, -0.5 gives 0), a non-number gives 0, and an invalid
  // UTF-8 byte becomes the replacement character's three bytes.
  const BookSide bid = BookSide::Bid, ask = BookSide::Ask;
  // Each row lands at the end of its side's list or on a row it holds, so that each gives one
  // change at its own position (how rows move is the lists' own test).
  const std::vector<Row> rows = {
      // sides
      {0, 0, 1, 10.01, "100", std::nullopt, {0, Op::Insert, bid, 10.01, 100, ""}},
      {0, 0, 0, 10.02, "100", std::nullopt, {0, Op::Insert, ask, 10.02, 100, ""}},
      {1, 0, 2, 10.03, "100", std::nullopt, {1, Op::Insert, ask, 10.03, 100, ""}},
      {2, 0, -1, 10.04, "100", std::nullopt, {2, Op::Insert, ask, 10.04, 100, ""}},
      // operations
      {1, 1, 1, 9.99, "200", std::nullopt, {1, Op::Update, bid, 9.99, 200, ""}},
      {1, 2, 1, 9.98, "0", std::nullopt, {1, Op::Delete, bid, 0.0, 0, ""}},
      {1, 3, 1, 9.97, "300", std::nullopt, {1, Op::Update, bid, 9.97, 300, ""}},
      {2, -1, 1, 9.96, "400", std::nullopt, {2, Op::Update, bid, 9.96, 400, ""}},
      // sizes
      {0, 1, 1, 10.01, "99.9", std::nullopt, {0, Op::Update, bid, 10.01, 99, ""}},
      {0, 1, 1, 10.01, "", std::nullopt, {0, Op::Update, bid, 10.01, 0, ""}},  // not a number
      {0, 1, 1, 10.01, "1e19", std::nullopt, {0, Op::Update, bid, 10.01, kMax, ""}},
      {0, 1, 1, 10.01, "-1e19", std::nullopt, {0, Op::Update, bid, 10.01, kMin, ""}},
      {0, 1, 1, 10.01, "-0.5", std::nullopt, {0, Op::Update, bid, 10.01, 0, ""}},
      // market maker: present, empty, not UTF-8
      {3, 0, 0, 10.05, "500", "NSDQ", {3, Op::Insert, ask, 10.05, 500, "NSDQ"}},
      {4, 0, 0, 10.06, "600", "", {4, Op::Insert, ask, 10.06, 600, ""}},
      {4, 1, 0, 10.06, "700", "AR\xff" "CA", {4, Op::Update, ask, 10.06, 700, "AR\xEF\xBF\xBD" "CA"}},
  };
  for (const Row& r : rows) {
    // Rows with a market maker go out through depth_row_mm, the others through depth_row. All are
    // sent before any is read, so the updates queue in the channel and are read back in order
    // below.
    if (r.market_maker)
      b.gateway.send(b.gateway.depth_row_mm(b.req, r.position, *r.market_maker, r.operation, r.side, r.price, r.size,
                                            true));
    else
      b.gateway.send(b.gateway.depth_row(b.req, r.position, r.operation, r.side, r.price, r.size));
  }
  // Each row must give exactly one update, taken in the order sent.
  for (std::size_t i = 0; i < rows.size(); ++i) expect_update(b.next(*b.rx), rows[i].expected, "row " + std::to_string(i));
}

// Only the gateway's marker texts mean "no size" (a zero size, which deletes the row); every other
// text is a size, saturated at the ends of a 64-bit integer.
TEST(DepthSubscription, SizesAtThe64BitEdge) {
  DepthBed b;
  const struct {
    const char* text;
    std::int64_t size;
  } sizes[] = {
      // the unset markers
      {"", 0},
      {"2147483647", 0},
      {"9223372036854775807", 0},
      {"-9223372036854775808", 0},
      {"1.7976931348623157E308", 0},
      // up to 2^63: the largest double below it is exact
      {"2147483648", 2147483648},
      {"9223372036854774784", 9223372036854774784},
      // 2^63 - 1 spelled otherwise, 2^63 and beyond
      {"9223372036854775806", kMax},
      {"9.223372036854775807E18", kMax},
      {"9223372036854775808", kMax},
      {"9223372036854775809", kMax},
      {"18446744073709551616", kMax},
      {"1.7976931348623157e+308", kMax},
      {"1e400", kMax},
      {"Infinity", kMax},
      // the negative edge: -2^63 itself, then below it
      {"-9223372036854775807", kMin},
      {"-9223372036854774784", -9223372036854774784},
      {"-9223372036854777856", kMin},
      {"-1e400", kMin},
      {"-Infinity", kMin},
      // far below one
      {"1e-400", 0},
  };
  // Every row updates bid position 0 at 10.0, so only the size differs. For example,
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and stays exact.
  // 9223372036854775806 rounds to 2^63 as a double and saturates to kMax, while
  // -9223372036854775807 rounds to -2^63 itself, which is kMin.
  for (const auto& z : sizes) b.gateway.send(b.gateway.depth_row(b.req, 0, 1, 1, 10.0, z.text));
  for (const auto& z : sizes)
    expect_update(b.next(*b.rx), {0, DepthOperation::Update, BookSide::Bid, 10.0, z.size, ""}, z.text);
}

TEST(DepthSubscription, NoticesAndErrorsAreLoggedAndTheStreamGoesOn) {
  DepthBed b;
  const struct {
    std::int32_t code;
    std::string text;
    LogLine line;
  } messages[] = {
      {2152, "Exchanges - Depth: IEX; Top: BYX", {warn, "Depth notice for ABAT: Exchanges - Depth: IEX; Top: BYX"}},
      {2100, "first notice", {warn, "Depth notice for ABAT: first notice"}},
      {2199, "last notice", {warn, "Depth notice for ABAT: last notice"}},
      {2099, "below the notices", {warn, "Depth error for ABAT: 2099: below the notices"}},
      {2200, "above the notices", {warn, "Depth error for ABAT: 2200: above the notices"}},
      {309, "Max number (3) of market depth requests has been reached",
       {warn, "Depth error for ABAT: 309: Max number (3) of market depth requests has been reached"}},
      {200, "bad\x1b[2J\nname", {warn, "Depth error for ABAT: 200: bad\\u{1b}[2J\\u{a}name"}},
  };
  for (const auto& m : messages) b.gateway.send(b.gateway.error(b.req, m.code, m.text));
  // A frame for the request that cannot be read is an error of the client's own.
  b.gateway.send({"12", "1", std::to_string(b.req), "x", "0", "1", "10.0", "100"});
  // A good row sent after all the errors shows that none of them ended the stream.
  b.gateway.send(b.gateway.depth_row(b.req, 0, 0, 1, 10.0, "100"));

  expect_update(b.next(*b.rx), {0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, ""}, "the row after them");
  std::vector<LogLine> expected;
  for (const auto& m : messages) expected.push_back(m.line);
  std::vector<LogLine> got = starting_with(b, "Depth ");
  // The one line beyond the table is the client's own read error for the bad frame. It comes last,
  // and only its level and start are checked, not its full text.
  ASSERT_EQ(got.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<LogLine>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(got.back().level, warn);
  EXPECT_TRUE(got.back().message.starts_with("Depth error for ABAT: ")) << got.back().message;
  EXPECT_FALSE(b.rx->try_recv().has_value());  // no message touched the book
}

TEST(DepthSubscription, ResetEmptiesTheBookThroughDeletes) {
  DepthBed b;
  auto& gw = b.gateway;
  // Shown afterwards: bid 0 and ask 0 (the ask from row 300, moved up). Bid 1 is held at size 0,
  // which the book does not show; a row at a negative position is no row of the list.
  gw.send(gw.depth_row(b.req, 0, 0, 1, 9.99, "100"));
  gw.send(gw.depth_row(b.req, 1, 0, 1, 9.98, "100"));
  gw.send(gw.depth_row_mm(b.req, 0, "ARCA", 0, 0, 10.01, "100", true));
  gw.send(gw.depth_row(b.req, 300, 0, 0, 10.30, "100"));
  gw.send(gw.depth_row(b.req, -1, 0, 0, 10.40, "100"));
  gw.send(gw.depth_row(b.req, 1, 1, 1, 9.98, "0"));
  gw.send(gw.depth_row(b.req, 0, 2, 0, 10.01, "100"));
  gw.send(gw.error(b.req, 317, "Market depth data has been RESET. Please empty deep book contents before applying any new entries."));
  gw.send(gw.depth_row(b.req, 5, 0, 1, 9.90, "700"));

  L2Book book("ABAT");
  // Applying the seven updates leaves two rows shown, one on each side.
  for (int i = 0; i < 7; ++i) book.apply_update(b.next(*b.rx));
  EXPECT_EQ(book.bids.size() + book.asks.size(), 2u);
  using Op = DepthOperation;
  // The reset is expected to give one delete at position 0 for each row the book shows, here one
  // bid and one ask; the bid held at size 0 gets none.
  const DepthUpdate deletes[] = {
      {0, Op::Delete, BookSide::Bid, 0.0, 0, ""},
      {0, Op::Delete, BookSide::Ask, 0.0, 0, ""},
  };
  for (const DepthUpdate& d : deletes) {
    DepthUpdate got = b.next(*b.rx);
    expect_update(got, d, "reset delete");
    book.apply_update(std::move(got));
  }
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_TRUE(b.has(warn, "Depth error for ABAT: 317: Market depth data has been RESET. Please empty deep book "
                          "contents before applying any new entries."));
  // The lists start over: the row past the end of an empty side is its first.
  expect_update(b.next(*b.rx), {0, Op::Insert, BookSide::Bid, 9.90, 700, ""}, "the row after the reset");

  // A second reset removes only what came after the first.
  gw.send(gw.error(b.req, 317, "Market depth data has been RESET."));
  // After the second reset, only the 9.90 bid inserted since the first is deleted, then the 9.80
  // row becomes the new first bid.
  gw.send(gw.depth_row(b.req, 6, 0, 1, 9.80, "1"));
  expect_update(b.next(*b.rx), {0, Op::Delete, BookSide::Bid, 0.0, 0, ""}, "second reset");
  expect_update(b.next(*b.rx), {0, Op::Insert, BookSide::Bid, 9.80, 1, ""}, "after the second reset");
  EXPECT_FALSE(b.rx->try_recv().has_value());
}

// The gateway's scripted feed of list moves (the npm client reads the same one): the book fed
// with what the subscription sends equals the gateway's lists, kept here the plain way.
TEST(DepthSubscription, TheBookEqualsTheGatewaysListsOfItsFeed) {
  DepthBed b;
  // The plain model starts with empty sides and the same row count of 10 the bed subscribes with.
  ListModel lists{10, {}, {}};
  for (const fake_tws::Fields& f : fake_tws::depth_list_feed(b.req)) {
    b.gateway.send(f);
    // "13" frames carry a market maker in field 4, which shifts the operation to field 5; other
    // frames hold the operation in field 4. The side, price and size follow in that order.
    const bool l2 = f[0] == "13";
    const std::size_t k = l2 ? 5 : 4;  // the operation's field
    lists.apply(DepthUpdate{std::stoi(f[3]), depth_operation_from_source(std::stoi(f[k])),
                            book_side_from_broker(std::stoi(f[k + 1])), std::stod(f[k + 2]), std::stoll(f[k + 3]),
                            l2 ? f[4] : ""});
  }
  // A last row at the end of the asks tells that everything before it has come.
  b.gateway.send(b.gateway.depth_row(b.req, 9, 0, 0, 12.99, "1"));
  lists.apply(DepthUpdate{9, DepthOperation::Insert, BookSide::Ask, 12.99, 1, ""});

  L2Book book("ABAT");
  // Reads until the 12.99 ask arrives. HasFailure stops the loop if a read has failed, so a
  // missing update cannot keep the loop going forever.
  for (;;) {
    DepthUpdate u = b.next(*b.rx);
    const bool done = u.side == BookSide::Ask && u.price == 12.99;
    book.apply_update(std::move(u));
    if (done || HasFailure()) break;
  }
  EXPECT_EQ(shown(book.bids), shown(lists.bids));
  EXPECT_EQ(shown(book.asks), shown(lists.asks));
  // The asks a gateway's list holds after a delete and an insert in the middle (12.38 moved up, not
  // overwritten), an insert and a delete at the top, and rows added at the end; a full bid side.
  EXPECT_EQ(shown(book.asks), (Shown{{0, {12.35, 400, "NSDQ"}},
                                     {1, {12.38, 900, "IEX"}},
                                     {2, {12.40, 250, "NSDQ"}},
                                     {3, {12.45, 300, ""}},
                                     {4, {12.99, 1, ""}}}));
  // The bids as the npm client's list of the same feed holds them, best first.
  std::vector<std::string> bids;
  // Formats the ten best aggregated bid levels as price to three decimals, first exchange and
  // total size. The last level has an empty exchange, which leaves two spaces in "12.100  10".
  for (const AggregatedLevel& level : L2Book::aggregate(book.bids, 10, BookSide::Bid)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %s %lld", level.price, level.exchanges.at(0).first.c_str(),
                  static_cast<long long>(level.total_size));
    bids.push_back(text);
  }
  EXPECT_EQ(bids, (std::vector<std::string>{"12.310 IEX 500", "12.300 NSDQ 100", "12.280 NSDQ 300", "12.275 BATS 333",
                                            "12.270 ARCA 400", "12.260 NSDQ 500", "12.250 ARCA 600", "12.240 NSDQ 700",
                                            "12.230 ARCA 800", "12.100  10"}));
  EXPECT_FALSE(b.rx->try_recv().has_value());
}

TEST(DepthSubscription, AGonePumpEndsTheTaskAndCancelsAtTheGateway) {
  DepthBed b;
  // Dropping the receiver makes the task's next send fail, which is what ends it once the row
  // below arrives.
  b.rx.reset();
  b.gateway.send(b.gateway.depth_row(b.req, 0, 0, 1, 10.0, "100"));
  ASSERT_TRUE(b.wait_line(warn, "Market depth stream ended for ABAT"));
  EXPECT_EQ(starting_with(b, "Depth receiver"), (std::vector<LogLine>{{debug, "Depth receiver dropped for ABAT"}}));
  std::vector<LogLine> all = b.lines();
  ASSERT_GE(all.size(), 2u);
  // The drop line must come right before the ended line, and the cancel frame "11", "1", request
  // id must reach the gateway.
  EXPECT_EQ(all[all.size() - 2], (LogLine{debug, "Depth receiver dropped for ABAT"}));
  EXPECT_EQ(all.back(), (LogLine{warn, "Market depth stream ended for ABAT"}));
  EXPECT_EQ(b.gateway.wait_for("11"), (fake_tws::Fields{"11", "1", std::to_string(b.req), "1"}));
}

TEST(DepthSubscription, AnEndedStreamClosesTheChannelAfterWhatItHolds) {
  DepthBed b;
  b.gateway.send(b.gateway.depth_row(b.req, 0, 0, 1, 10.0, "100"));
  // Closing the connection ends the task while the row sent just before is still in the channel.
  b.gateway.drop();
  ASSERT_TRUE(b.wait_line(warn, "Market depth stream ended for ABAT"));
  expect_update(b.next(*b.rx), {0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, ""}, "buffered row");
  // The buffered row is delivered before the channel closes, and no receiver-dropped line appears
  // because the receiver is still alive.
  EXPECT_TRUE(b.closes(*b.rx));
  EXPECT_TRUE(starting_with(b, "Depth receiver").empty());
}

TEST(DepthSubscription, ARequestThatCannotBeSentLogsOnlyTheError) {
  Broker b;
  tws::Session session = b.connected();
  b.gateway.drop();
  // The subscription is made only once the session has seen the close, so sending the request
  // fails.
  ASSERT_TRUE(eventually([&] { return !session.is_connected(); }));
  rt::Receiver<DepthUpdate> rx = ibkr::subscribe_depth(b.ex(), session, "ABAT", 10);
  EXPECT_TRUE(b.closes(rx));
  // The failure gives exactly one ERROR line, and no line starting "Market depth" appears: no
  // active or ended line is logged, since the task never ran.
  std::vector<LogLine> got = starting_with(b, "Failed to subscribe to market depth for ABAT: ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, err);
  EXPECT_TRUE(starting_with(b, "Market depth").empty());
}

// ---- tick-by-tick trades ----

struct TradesBed : Broker {
  // Same layout as DepthBed, for the trade request recorded as "97".
  tws::Session session;
  std::optional<rt::Receiver<TradeUpdate>> rx;
  std::int32_t req = 0;

  TradesBed() : session(connected()) {
    rx.emplace(ibkr::subscribe_trades(ex(), session, "ABAT"));
    req = request_id("97");
    EXPECT_TRUE(wait_line(info, "Trade tick subscription active for ABAT"));
  }
};

TEST(TradeSubscription, AllLastRequestAndPrintsInUtc) {
  TradesBed b;
  // The request is "97", the request id, the contract fields, then "AllLast", "0" and "0".
  EXPECT_EQ(*b.gateway.wait_for("97"),
            concat(concat({"97", std::to_string(b.req)}, stock_fields("ABAT")), {"AllLast", "0", "0"}));
  EXPECT_TRUE(b.has(info, "Subscribing to tick-by-tick trades for ABAT"));
  const struct {
    std::int64_t time;
    double price;
    std::string size;
    std::string exchange;
    TradeUpdate expected;
  } prints[] = {
      {1'704'965'400, 12.34, "100", "NYSE", {"09:30:00", 12.34, 100, "NYSE"}},
      {1'705'017'599, 12.35, "100", "ARCA", {"23:59:59", 12.35, 100, "ARCA"}},
      {1'704'981'909, 12.36, "1.5", "IEX", {"14:05:09", 12.36, 1, "IEX"}},
      {1'704'981'910, 12.37, "", "", {"14:05:10", 12.37, 0, ""}},  // size not a number, no exchange
  };
  // Times are epoch seconds shown as UTC clock time. For example, 1,704,965,400 is 34,200 s past a
  // UTC midnight, which is 09:30:00.
  for (const auto& p : prints) b.gateway.send(b.gateway.trade_print(b.req, p.time, p.price, p.size, p.exchange));
  for (const auto& p : prints) {
    TradeUpdate got = b.next(*b.rx);
    EXPECT_EQ(got.time, p.expected.time);
    EXPECT_EQ(got.price, p.expected.price);
    EXPECT_EQ(got.size, p.expected.size);
    EXPECT_EQ(got.exchange, p.expected.exchange);
  }
}

TEST(TradeSubscription, EveryGatewayMessageIsAnErrorAndTheStreamGoesOn) {
  TradesBed b;
  // Unlike depth, a code in the notice range is still logged as an error with its code for trades.
  b.gateway.send(b.gateway.error(b.req, 2152, "a code in the notice range"));
  b.gateway.send(b.gateway.error(b.req, 10167, "Requested market data is not subscribed."));
  b.gateway.send(b.gateway.trade_print(b.req, 1'704'965'400, 1.0, "1", "NYSE"));
  EXPECT_EQ(b.next(*b.rx).time, "09:30:00");
  EXPECT_EQ(starting_with(b, "Trade tick error"),
            (std::vector<LogLine>{{warn, "Trade tick error for ABAT: 2152: a code in the notice range"},
                                  {warn, "Trade tick error for ABAT: 10167: Requested market data is not subscribed."}}));
}

TEST(TradeSubscription, AGonePumpEndsTheTaskAndCancelsAtTheGateway) {
  TradesBed b;
  b.rx.reset();
  b.gateway.send(b.gateway.trade_print(b.req, 1'704'965'400, 1.0, "1", "NYSE"));
  ASSERT_TRUE(b.wait_line(warn, "Trade tick stream ended for ABAT"));
  std::vector<LogLine> all = b.lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], (LogLine{debug, "Trade receiver dropped for ABAT"}));
  // Cancelling a trade subscription sends "98" and the request id.
  EXPECT_EQ(b.gateway.wait_for("98"), (fake_tws::Fields{"98", std::to_string(b.req)}));
}

TEST(TradeSubscription, ARequestThatCannotBeSentLogsTheError) {
  Broker b;
  tws::Session session = b.connected();
  b.gateway.drop();
  ASSERT_TRUE(eventually([&] { return !session.is_connected(); }));
  rt::Receiver<TradeUpdate> rx = ibkr::subscribe_trades(b.ex(), session, "ABAT");
  EXPECT_TRUE(b.closes(rx));
  ASSERT_EQ(starting_with(b, "Failed to subscribe to trades for ABAT: ").size(), 1u);
  EXPECT_TRUE(starting_with(b, "Trade tick").empty());
}

// ---- RT Volume ----

struct VolumeBed : Broker {
  // Same layout as DepthBed, for the market-data request recorded as "1".
  tws::Session session;
  std::optional<rt::Receiver<RtVolumeUpdate>> rx;
  std::int32_t req = 0;

  VolumeBed() : session(connected()) {
    rx.emplace(ibkr::subscribe_rtvolume(ex(), session, "ABAT"));
    req = request_id("1");
    EXPECT_TRUE(wait_line(info, "RT Volume subscription active for ABAT"));
  }
};

TEST(VolumeSubscription, VolumeTickAndRtVolumeTextOnly) {
  VolumeBed b;
  auto& gw = b.gateway;
  EXPECT_EQ(*gw.wait_for("1"),
            concat(concat({"1", "11", std::to_string(b.req)}, stock_fields("ABAT")), {"0", "233", "0", "0", ""}));
  EXPECT_TRUE(b.has(info, "Subscribing to RT Volume for ABAT"));

  const struct {
    fake_tws::Fields frame;
    std::optional<RtVolumeUpdate> expected;
  } items[] = {
      {gw.tick_size(b.req, 8, "5000"), RtVolumeUpdate{5000.0, 0.0}},
      {gw.tick_size(b.req, 0, "300"), std::nullopt},  // bid size
      {gw.tick_size(b.req, 3, "300"), std::nullopt},  // ask size
      {gw.tick_size(b.req, 5, "300"), std::nullopt},  // last size
      {gw.tick_price(b.req, 4, 12.5, "100"), std::nullopt},
      {gw.tick_generic(b.req, 49, 0.0), std::nullopt},
      {gw.tick_string(b.req, 48, "12.50;100;1705017599000;5000;12.4987;true"), RtVolumeUpdate{0.0, 12.4987}},
      {gw.tick_string(b.req, 48, "12.50;100;1705017599000;5000;12.4987"), RtVolumeUpdate{0.0, 12.4987}},
      {gw.tick_string(b.req, 48, "12.50;100;1705017599000;5000"), std::nullopt},
      {gw.tick_string(b.req, 48, "12.50;100;1705017599000;5000;;true"), std::nullopt},
      {gw.tick_string(b.req, 48, "12.50;100;1705017599000;5000;n/a;true"), std::nullopt},
      {gw.tick_string(b.req, 45, "1;2;3;4;5"), std::nullopt},  // another text tick
      {gw.error(b.req, 10090, "Part of requested market data is not subscribed."), std::nullopt},
      {gw.tick_size(b.req, 8, "1.5"), RtVolumeUpdate{1.5, 0.0}},  // the fraction stays
  };
  // Only size tick 8 gives total_volume, fractions kept. Text tick 48 gives a vwap from its fifth
  // field only when that field is present and numeric. Other size, price, generic and text ticks
  // give nothing.
  for (const auto& item : items) gw.send(item.frame);
  for (const auto& item : items) {
    if (!item.expected) continue;
    RtVolumeUpdate got = b.next(*b.rx);
    EXPECT_EQ(got.total_volume, item.expected->total_volume);
    EXPECT_EQ(got.vwap, item.expected->vwap);
  }
  EXPECT_FALSE(b.rx->try_recv().has_value());
  // The gateway's message about this request is a notice here: no line at all.
  std::vector<LogLine> all = b.lines();
  // The 10090 error adds no line, so the last line is still the active line.
  EXPECT_EQ(all.back(), (LogLine{info, "RT Volume subscription active for ABAT"}));
}

TEST(VolumeSubscription, AClientFailureIsLoggedAndTheStreamGoesOn) {
  VolumeBed b;
  // A tick-size frame whose size is "lots" cannot be read. It must give exactly one warn, and the
  // next tick is still delivered.
  b.gateway.send({"2", "6", std::to_string(b.req), "8", "lots"});
  b.gateway.send(b.gateway.tick_size(b.req, 8, "7"));
  EXPECT_EQ(b.next(*b.rx).total_volume, 7.0);
  std::vector<LogLine> got = starting_with(b, "RT Volume tick error for ABAT: ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, warn);
}

TEST(VolumeSubscription, AGonePumpIsNamedByTheTickWhoseSendFailed) {
  const struct {
    bool rt_volume;
    const char* line;
  } cases[] = {{false, "Volume receiver dropped for ABAT"}, {true, "RtVolume receiver dropped for ABAT"}};
  // The debug line names the tick whose send found the receiver gone: "Volume" for a size tick,
  // "RtVolume" for a text tick.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    VolumeBed b;
    b.rx.reset();
    b.gateway.send(b.gateway.tick_size(b.req, 0, "100"));  // sends nothing, so it cannot end the task
    b.gateway.send(c.rt_volume ? b.gateway.tick_string(b.req, 48, "1;2;3;4;5.5;true")
                               : b.gateway.tick_size(b.req, 8, "100"));
    ASSERT_TRUE(b.wait_line(warn, "RT Volume stream ended for ABAT"));
    std::vector<LogLine> all = b.lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], (LogLine{debug, c.line}));
    // Cancelling sends "2", "2" and the request id.
    EXPECT_EQ(b.gateway.wait_for("2"), (fake_tws::Fields{"2", "2", std::to_string(b.req)}));
  }
}

TEST(VolumeSubscription, ARequestThatCannotBeSentLogsTheError) {
  Broker b;
  tws::Session session = b.connected();
  b.gateway.drop();
  ASSERT_TRUE(eventually([&] { return !session.is_connected(); }));
  rt::Receiver<RtVolumeUpdate> rx = ibkr::subscribe_rtvolume(b.ex(), session, "ABAT");
  EXPECT_TRUE(b.closes(rx));
  ASSERT_EQ(starting_with(b, "Failed to subscribe to RT Volume for ABAT: ").size(), 1u);
  // Only the one failure line appears, with nothing starting "RT Volume", since the task never
  // ran.
  EXPECT_TRUE(starting_with(b, "RT Volume").empty());
}

// ---- company information ----

TEST(CompanyLookup, FirstRecordOrAbsentWithItsLine) {
  // These cases check that only the first record counts, that an empty category leaves a trailing
  // "/ ", and that control characters stay raw in the value but are escaped in the log line.
  const fake_tws::Company apple{"ABAT", "American Battery Technology Co", "Industrial", "Environmental Control"};
  const fake_tws::Company other{"ABAT", "Second Listing", "Other", "Other"};
  const fake_tws::Company no_category{"ABAT", "American Battery Technology Co", "Industrial", ""};
  const fake_tws::Company unsafe{"ABAT", "Evil\x1b]0;pwned\x07 Corp", "Ind\nustrial", "Cat"};
  struct Case {
    const char* name;
    std::vector<fake_tws::Company> records;
    std::int32_t error;
    CompanyInfo expected;
    LogLine line;
  };
  const std::vector<Case> cases = {
      {"no record", {}, 0, std::nullopt, {warn, "No contract details found for ABAT"}},
      {"one record", {apple}, 0,
       CompanyDetails{"American Battery Technology Co", "Industrial", "Environmental Control"},
       {info, "ABAT: American Battery Technology Co | Industrial / Environmental Control"}},
      {"three records", {apple, other, other}, 0,
       CompanyDetails{"American Battery Technology Co", "Industrial", "Environmental Control"},
       {info, "ABAT: American Battery Technology Co | Industrial / Environmental Control"}},
      {"empty category", {no_category}, 0, CompanyDetails{"American Battery Technology Co", "Industrial", ""},
       {info, "ABAT: American Battery Technology Co | Industrial / "}},
      {"control characters", {unsafe}, 0, CompanyDetails{"Evil\x1b]0;pwned\x07 Corp", "Ind\nustrial", "Cat"},
       {info, "ABAT: Evil\\u{1b}]0;pwned\\u{7} Corp | Ind\\u{a}ustrial / Cat"}},
      {"an error", {}, 200, std::nullopt,
       {warn, "Failed to fetch contract details for ABAT: 200: No security definition has been found for the request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tws::Options options;
    options.companies = c.records;
    options.contract_error = c.error;
    Broker b(options);
    tws::Session session = b.connected();
    // Clears the connect's lines, so only the lookup's single line remains to compare.
    b.capture.clear();
    CompanyInfo got = rt::block_on(b.ex(), ibkr::fetch_company_info(session, "ABAT"));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->long_name, c.expected->long_name);
      EXPECT_EQ(got->industry, c.expected->industry);
      EXPECT_EQ(got->category, c.expected->category);
    }
    EXPECT_EQ(b.lines(), std::vector<LogLine>{c.line});
    // The lookup's request is "9", "8", its request id, the contract fields, then "0" and three
    // empty fields.
    EXPECT_EQ(*b.gateway.wait_for("9"),
              concat(concat({"9", "8", std::to_string(b.request_id("9"))}, stock_fields("ABAT")), {"0", "", "", ""}));
  }
}

// A gateway that answers the lookup with records forever: the lookup gives up with its WARN line
// and an absent value, and the session's depth feed goes on.
TEST(CompanyLookup, AnAnswerThatNeverEndsFailsTheLookupAndKeepsTheSession) {
  fake_tws::Options options;
  options.endless_contract_data = true;
  Broker b(options);
  tws::Session session = b.connected();
  rt::Receiver<DepthUpdate> rx = ibkr::subscribe_depth(b.ex(), session, "ABAT", 10);
  const std::int32_t req = b.request_id("10");
  // The 60 s timeout bounds the test; an empty result means the lookup never returned.
  std::optional<CompanyInfo> got = rt::block_on(b.ex(), rt::timeout(60s, ibkr::fetch_company_info(session, "ABAT")));
  ASSERT_TRUE(got) << "the lookup never ended";
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(starting_with(b, "Failed to fetch contract details for ABAT"),
            (std::vector<LogLine>{{warn, "Failed to fetch contract details for ABAT: the gateway sent more than "
                                         "10000 contract-details records without an end marker; the rest of its "
                                         "answer is ignored"}}));
  // The gateway must have sent past kMaxDetailsRecords, so the limit was actually reached.
  EXPECT_GT(b.gateway.contract_records_sent(), tws::kMaxDetailsRecords);
  // The depth request made before the lookup still delivers rows afterwards, on the same connected
  // session.
  b.gateway.send(b.gateway.depth_row(req, 0, 0, 1, 10.0, "100"));
  expect_update(b.next(rx), {0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, ""}, "the row after the answer");
  EXPECT_TRUE(session.is_connected());
  EXPECT_TRUE(starting_with(b, "Market depth stream ended").empty());
}

}  // namespace
}  // namespace quillon::testing
