#include "quillon/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {
// Allocations left before one fails; negative: none fails.
std::atomic<int> g_allocations_before_failure{-1};
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
      g_allocations_before_failure.fetch_sub(1, std::memory_order_relaxed) == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library's no-throw form (temporary buffers of a stable sort) must come from the same heap.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quillon {
namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

DepthUpdate row(BookSide side, std::int32_t position, double price, std::int64_t size, std::string exchange = "ARCA",
                DepthOperation op = DepthOperation::Insert) {
  return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

L2Book book_of(BookSide side, const std::vector<std::pair<double, std::int64_t>>& rows) {
  L2Book book("ABAT");
  std::int32_t position = 0;
  for (const auto& [price, size] : rows) book.apply_update(row(side, position++, price, size));
  return book;
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> out;
  for (const auto& level : levels) out.push_back(level.price);
  return out;
}

TEST(SourceMappings, OperationSideAndBrokerSide) {
  const struct {
    std::int64_t source;
    DepthOperation want;
  } ops[] = {{0, DepthOperation::Insert}, {1, DepthOperation::Update}, {2, DepthOperation::Delete},
             {3, DepthOperation::Update}, {7, DepthOperation::Update}, {-1, DepthOperation::Update},
             {kMin, DepthOperation::Update}};
  for (const auto& c : ops) EXPECT_EQ(depth_operation_from_source(c.source), c.want) << c.source;

  const struct {
    const char* text;
    BookSide want;
  } sides[] = {{"bid", BookSide::Bid}, {"Bid", BookSide::Ask}, {"BID", BookSide::Ask}, {"bids", BookSide::Ask},
               {"", BookSide::Ask},    {"ask", BookSide::Ask}, {" bid", BookSide::Ask}};
  for (const auto& c : sides) EXPECT_EQ(book_side_from_relay(c.text), c.want) << '"' << c.text << '"';

  const struct {
    std::int64_t source;
    BookSide want;
  } broker[] = {{1, BookSide::Bid}, {0, BookSide::Ask}, {2, BookSide::Ask}, {-1, BookSide::Ask}};
  for (const auto& c : broker) EXPECT_EQ(book_side_from_broker(c.source), c.want) << c.source;
}

TEST(PriceKey, RoundsHalfAwayFromZeroAndSaturates) {
  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {1.23455, 12346},    // 12345.5 exactly
      {-1.23455, -12346},  // halves go away from zero on both sides
      {10.00004, 100000},
      {9.99996, 100000},
      {10.0, 100000},
      {10.01, 100100},
      {0.0, 0},
      {-0.0, 0},
      {0.00004, 0},
      {-0.00004, 0},
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, kMax},
      {-kInf, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775808.0 / 10000.0, kMax},  // exactly 2^63 once scaled
      {-9223372036854775808.0 / 10000.0, kMin},
      {4611686018427387904.0 / 10000.0, 4611686018427387904},  // 2^62 still converts exactly
  };
  for (const auto& c : cases) EXPECT_EQ(book::price_key(c.price), c.key) << c.price;
}

TEST(ApplyUpdate, StoresReplacesAndRemovesOnlyTheAddressedRow) {
  L2Book book("ABAT");
  EXPECT_EQ(book.symbol, "ABAT");
  book.apply_update(row(BookSide::Bid, 0, 10.00, 100, "ARCA"));
  book.apply_update(row(BookSide::Bid, 1, 9.99, 200, "NSDQ"));
  book.apply_update(row(BookSide::Bid, 2, 9.98, 300, "EDGX"));
  book.apply_update(row(BookSide::Ask, 1, 10.05, 400, "BATS"));

  // An insert on an occupied position replaces that row; price and exchange of the old one do not matter.
  book.apply_update(row(BookSide::Bid, 1, 9.50, 50, "IEX", DepthOperation::Insert));
  // An update on an empty position stores a row, just like an insert.
  book.apply_update(row(BookSide::Bid, 5, 9.40, 60, "MEMX", DepthOperation::Update));
  // Negative sizes are stored like positive ones.
  book.apply_update(row(BookSide::Ask, 2, 10.06, -7, "BATS", DepthOperation::Update));

  const BookRows want_bids{{0, {"ARCA", 10.00, 100}}, {1, {"IEX", 9.50, 50}}, {2, {"EDGX", 9.98, 300}},
                           {5, {"MEMX", 9.40, 60}}};
  const BookRows want_asks{{1, {"BATS", 10.05, 400}}, {2, {"BATS", 10.06, -7}}};
  EXPECT_EQ(book.bids, want_bids);
  EXPECT_EQ(book.asks, want_asks);  // the bid row at position 1 left the ask row at position 1 alone
  EXPECT_EQ(book.update_count, 7u);
}

TEST(ApplyUpdate, SizeZeroOrDeleteRemovesAndEveryCallCounts) {
  const struct {
    const char* name;
    DepthUpdate update;
    bool row_1_remains;
  } cases[] = {
      {"update with size 0", row(BookSide::Bid, 1, 9.99, 0, "X", DepthOperation::Update), false},
      {"insert with size 0", row(BookSide::Bid, 1, 9.99, 0, "X", DepthOperation::Insert), false},
      {"delete with a size", row(BookSide::Bid, 1, 9.99, 500, "X", DepthOperation::Delete), false},
      {"delete of a missing row", row(BookSide::Bid, 9, 9.99, 0, "X", DepthOperation::Delete), true},
      {"delete on the other side", row(BookSide::Ask, 1, 9.99, 0, "X", DepthOperation::Delete), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    L2Book book("ABAT");
    book.apply_update(row(BookSide::Bid, 0, 10.00, 100));
    book.apply_update(row(BookSide::Bid, 1, 9.99, 200));
    book.apply_update(c.update);
    EXPECT_EQ(book.bids.count(1), c.row_1_remains ? 1u : 0u);
    EXPECT_EQ(book.bids.count(0), 1u);
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 3u);
  }
}

TEST(ApplyUpdate, UpdateCountWrapsAtTheLimit) {
  L2Book book;
  EXPECT_EQ(book.symbol, "");
  book.update_count = std::numeric_limits<std::uint64_t>::max();
  book.apply_update(row(BookSide::Ask, 0, 1.0, 0, "", DepthOperation::Delete));
  EXPECT_EQ(book.update_count, 0u);
}

TEST(Aggregate, GroupsRowsByKeyAndSortsEachSide) {
  const struct {
    const char* name;
    BookSide side;
    std::vector<std::pair<double, std::int64_t>> rows;
    std::size_t depth;
    std::vector<double> want_prices;
    std::vector<std::int64_t> want_totals;
  } cases[] = {
      {"asks lowest first", BookSide::Ask, {{10.01, 5}, {10.00, 7}}, 10, {10.00, 10.01}, {7, 5}},
      {"bids highest first", BookSide::Bid, {{10.00, 7}, {10.01, 5}}, 10, {10.01, 10.00}, {5, 7}},
      {"depth keeps the best", BookSide::Bid, {{1, 1}, {5, 5}, {3, 3}, {4, 4}, {2, 2}}, 3, {5, 4, 3}, {5, 4, 3}},
      {"depth keeps the best asks", BookSide::Ask, {{1, 1}, {5, 5}, {3, 3}, {4, 4}, {2, 2}}, 3, {1, 2, 3}, {1, 2, 3}},
      {"depth beyond the levels", BookSide::Ask, {{2, 2}, {1, 1}}, 50, {1, 2}, {1, 2}},
      {"depth 0", BookSide::Bid, {{1, 1}, {2, 2}}, 0, {}, {}},
      {"empty side", BookSide::Bid, {}, 10, {}, {}},
      {"near prices differ in key", BookSide::Ask, {{10.00005, 1}, {10.00004, 2}}, 10, {10.00004, 10.00005}, {2, 1}},
      {"totals wrap", BookSide::Bid, {{10.0, kMax}, {10.0, 1}}, 10, {10.0}, {kMin}},
      {"negative sizes add", BookSide::Bid, {{10.0, 10}, {10.0, -3}}, 10, {10.0}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const L2Book book = book_of(c.side, c.rows);
    const BookRows& rows = c.side == BookSide::Bid ? book.bids : book.asks;
    const auto levels = L2Book::aggregate(rows, c.depth, c.side);
    EXPECT_EQ(prices(levels), c.want_prices);
    std::vector<std::int64_t> totals;
    for (const auto& level : levels) totals.push_back(level.total_size);
    EXPECT_EQ(totals, c.want_totals);
  }
}

TEST(Aggregate, RowsWithinATenThousandthShareALevelNamedByTheFirstRowMet) {
  const L2Book book = book_of(BookSide::Bid, {{10.00004, 100}, {9.99996, 250}});
  const auto levels = L2Book::aggregate(book.bids, 10, BookSide::Bid);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 350);
  EXPECT_EQ(levels[0].price, book.bids.begin()->second.price);  // the first row in the map's order
}

// Rows of one level listed largest first; equal sizes in the order the map yields them.
TEST(Aggregate, ExchangesLargestFirstWithTiesInTheOrderMet) {
  L2Book book("ABAT");
  book.apply_update(row(BookSide::Ask, 0, 10.5, 100, "ARCA"));
  book.apply_update(row(BookSide::Ask, 1, 10.5, 300, "NSDQ"));
  book.apply_update(row(BookSide::Ask, 2, 10.5, 100, "EDGX"));
  book.apply_update(row(BookSide::Ask, 3, 10.5, 100, "ARCA"));  // the same exchange again: its own pair
  book.apply_update(row(BookSide::Ask, 4, 10.6, 1, "IEX"));

  Pairs want{{"NSDQ", 300}};
  for (const auto& [position, entry] : book.asks) {
    if (entry.size == 100) want.emplace_back(entry.exchange, entry.size);
  }
  const auto levels = L2Book::aggregate(book.asks, 10, BookSide::Ask);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].total_size, 600);
  EXPECT_EQ(levels[0].exchanges, want);
  EXPECT_EQ(levels[1].exchanges, (Pairs{{"IEX", 1}}));
}

TEST(Aggregate, LargeLevelsKeepTheStableOrderToo) {
  // More rows than the small-level path handles, with many equal sizes.
  L2Book book("ABAT");
  for (std::int32_t i = 0; i < 200; ++i) {
    book.apply_update(row(BookSide::Bid, i, 7.0, i % 3 + 1, "EX" + std::to_string(i)));
  }
  Pairs want;
  for (std::int64_t size = 3; size >= 1; --size) {
    for (const auto& [position, entry] : book.bids) {
      if (entry.size == size) want.emplace_back(entry.exchange, entry.size);
    }
  }
  const auto levels = L2Book::aggregate(book.bids, 1, BookSide::Bid);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].exchanges, want);
}

// A relay handing out a new position with every record: a full side refuses rows at new positions
// and keeps every row it holds exact, while changes of those rows and the other side go on.
TEST(BookRowBound, AFullSideRefusesRowsAtNewPositionsAndKeepsItsOwnExact) {
  constexpr auto kFull = static_cast<std::int32_t>(L2Book::kMaxRowsPerSide);
  L2Book book("ABAT");
  for (std::int32_t p = 0; p < kFull; ++p) {
    ASSERT_TRUE(book.apply_update(row(BookSide::Bid, p, 10.0 - (p % 100) * 0.01, p % 9 + 1))) << p;
  }
  ASSERT_EQ(book.bids.size(), L2Book::kMaxRowsPerSide);
  const BookRows held = book.bids;
  const auto levels = L2Book::aggregate(book.bids, 200, BookSide::Bid);

  // New positions, a better price among them: refused, counted, and nothing of them shows.
  EXPECT_FALSE(book.apply_update(row(BookSide::Bid, kFull, 11.0, 500)));
  EXPECT_FALSE(book.apply_update(row(BookSide::Bid, -1, 9.0, 500, "ARCA", DepthOperation::Update)));
  EXPECT_EQ(book.update_count, L2Book::kMaxRowsPerSide + 2);
  EXPECT_EQ(book.bids, held);
  EXPECT_EQ(L2Book::aggregate(book.bids, 200, BookSide::Bid), levels);
  EXPECT_EQ(book.best_bid(), 10.0);

  // A row it holds still changes; a removal of a row it does not hold changes nothing.
  EXPECT_TRUE(book.apply_update(row(BookSide::Bid, 7, 10.5, 42, "NSDQ", DepthOperation::Update)));
  EXPECT_EQ(book.bids.find(7)->second, (BookEntry{"NSDQ", 10.5, 42}));
  EXPECT_TRUE(book.apply_update(row(BookSide::Bid, kFull, 11.0, 0, "ARCA", DepthOperation::Update)));
  EXPECT_TRUE(book.apply_update(row(BookSide::Bid, kFull + 1, 11.0, 5, "ARCA", DepthOperation::Delete)));
  EXPECT_EQ(book.bids.size(), L2Book::kMaxRowsPerSide);

  // A removal makes room for one new position, and the bound is per side.
  EXPECT_TRUE(book.apply_update(row(BookSide::Bid, 3, 0.0, 0, "ARCA", DepthOperation::Delete)));
  EXPECT_TRUE(book.apply_update(row(BookSide::Bid, kFull, 11.0, 500)));
  EXPECT_FALSE(book.apply_update(row(BookSide::Bid, kFull + 1, 11.0, 500)));
  EXPECT_EQ(book.best_bid(), 11.0);
  EXPECT_TRUE(book.apply_update(row(BookSide::Ask, kFull + 1, 12.0, 500)));
  EXPECT_EQ(book.asks.size(), 1u);
}

// One price level of a thousand rows: the view lists the largest pairs up to its bound, in the
// order the full list has them, and the total still counts every row.
TEST(Aggregate, ALevelListsAtMostItsBoundOfLargestPairsWithTheFullTotal) {
  L2Book book("ABAT");
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < 1000; ++i) {
    const std::int64_t size = (i * 37) % 11 + 1;
    book.apply_update(row(BookSide::Ask, i, 20.0, size, "EX" + std::to_string(i)));
    book.apply_update(row(BookSide::Ask, 5000 + i, 20.01 + i * 0.01, 1));
    total += size;
  }
  const auto full = L2Book::aggregate(book.asks, 3, BookSide::Ask);
  ASSERT_EQ(full.size(), 3u);
  ASSERT_EQ(full[0].exchanges.size(), 1000u);
  for (const std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{999},
                                  std::size_t{1000}, std::size_t{5000}}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    std::size_t left_out = 0;
    const auto levels = L2Book::aggregate(book.asks, 3, BookSide::Ask, bound, &left_out);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, 20.0);
    EXPECT_EQ(levels[0].total_size, total);
    const std::size_t listed = std::min<std::size_t>(bound, 1000);
    EXPECT_EQ(levels[0].exchanges, Pairs(full[0].exchanges.begin(), full[0].exchanges.begin() + listed));
    // The one-row levels lose a pair only to a bound of 0.
    EXPECT_EQ(levels[1].exchanges.size(), bound == 0 ? 0u : 1u);
    EXPECT_EQ(levels[1].total_size, 1);
    EXPECT_EQ(left_out, 1000 - listed + (bound == 0 ? 2 : 0));
  }
}

TEST(BestPrices, TakenOverAllRowsWhateverTheDisplayDepth) {
  L2Book book = book_of(BookSide::Bid, {{9.98, 1}, {10.02, 1}, {9.99, 1}});
  book.apply_update(row(BookSide::Ask, 0, 10.07, 1));
  book.apply_update(row(BookSide::Ask, 1, 10.03, 1));
  EXPECT_EQ(book.best_bid(), 10.02);
  EXPECT_EQ(book.best_ask(), 10.03);
  EXPECT_EQ(L2Book::aggregate(book.bids, 0, BookSide::Bid).size(), 0u);
  EXPECT_EQ(book.best_bid(), 10.02);

  const L2Book empty("ABAT");
  EXPECT_EQ(empty.best_bid(), std::nullopt);
  EXPECT_EQ(empty.best_ask(), std::nullopt);
}

bool is_key_zero_level(const AggregatedLevel& level) {
  return std::isnan(level.price) || book::price_key(level.price) == 0;
}

std::vector<AggregatedLevel> without_key_zero(std::vector<AggregatedLevel> levels) {
  std::erase_if(levels, is_key_zero_level);
  return levels;
}

std::int64_t key_zero_total(const std::vector<AggregatedLevel>& levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) {
    if (is_key_zero_level(level)) total += level.total_size;
  }
  return total;
}

// A price that is not a number joins the key-0 level; a level of such rows alone goes last. Either
// way no other level changes, moves or loses its displayed place, and the best prices stay put.
TEST(NotANumberPrice, LeavesOtherLevelsAndBestPricesAlone) {
  const struct {
    const char* name;
    BookSide side;
    std::vector<std::pair<double, std::int64_t>> others;
  } cases[] = {
      {"bids above zero", BookSide::Bid, {{10.00, 100}, {9.99, 200}, {10.01, 50}}},
      {"asks above zero", BookSide::Ask, {{10.00, 100}, {9.99, 200}, {10.01, 50}}},
      {"bids around zero", BookSide::Bid, {{0.00002, 5}, {-0.5, 6}, {0.5, 7}}},
      {"asks around zero", BookSide::Ask, {{0.00002, 5}, {-0.5, 6}, {0.5, 7}}},
      {"nothing else", BookSide::Ask, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_bid = c.side == BookSide::Bid;
    const L2Book plain = book_of(c.side, c.others);
    L2Book with_nan = plain;
    with_nan.apply_update(row(c.side, 100, kNaN, 9, "NAN1"));
    with_nan.apply_update(row(c.side, 101, -kNaN, 4, "NAN2"));
    EXPECT_EQ(with_nan.best_bid(), plain.best_bid());
    EXPECT_EQ(with_nan.best_ask(), plain.best_ask());

    const BookRows& plain_rows = is_bid ? plain.bids : plain.asks;
    const BookRows& nan_rows = is_bid ? with_nan.bids : with_nan.asks;
    for (std::size_t depth : {1, 2, 3, 50}) {
      SCOPED_TRACE(depth);
      const auto before = L2Book::aggregate(plain_rows, depth, c.side);
      const auto after = L2Book::aggregate(nan_rows, depth, c.side);
      EXPECT_EQ(without_key_zero(after), without_key_zero(before));
    }
    const auto all = L2Book::aggregate(nan_rows, 50, c.side);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), is_key_zero_level), 1);
    EXPECT_EQ(key_zero_total(all), key_zero_total(L2Book::aggregate(plain_rows, 50, c.side)) + 13);
  }
}

TEST(NotANumberPrice, ALevelOfSuchRowsAloneComesLastOnBothSides) {
  const L2Book bids = book_of(BookSide::Bid, {{-1.0, 1}, {kNaN, 2}, {1.0, 3}});
  const auto bid_levels = L2Book::aggregate(bids.bids, 10, BookSide::Bid);
  ASSERT_EQ(bid_levels.size(), 3u);
  EXPECT_EQ(bid_levels[0].price, 1.0);
  EXPECT_EQ(bid_levels[1].price, -1.0);
  EXPECT_TRUE(std::isnan(bid_levels[2].price));
  EXPECT_EQ(bid_levels[2].exchanges, (Pairs{{"ARCA", 2}}));

  const L2Book asks = book_of(BookSide::Ask, {{kNaN, 2}, {1.0, 3}, {-1.0, 1}});
  const auto ask_levels = L2Book::aggregate(asks.asks, 10, BookSide::Ask);
  ASSERT_EQ(ask_levels.size(), 3u);
  EXPECT_EQ(ask_levels[0].price, -1.0);
  EXPECT_EQ(ask_levels[1].price, 1.0);
  EXPECT_TRUE(std::isnan(ask_levels[2].price));
  EXPECT_EQ(prices(L2Book::aggregate(asks.asks, 2, BookSide::Ask)), (std::vector<double>{-1.0, 1.0}));

  const L2Book only_nan = book_of(BookSide::Bid, {{kNaN, 2}, {kNaN, 5}});
  EXPECT_EQ(only_nan.best_bid(), std::nullopt);
  const auto levels = L2Book::aggregate(only_nan.bids, 10, BookSide::Bid);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 7);
}

TEST(NotANumberPrice, JoinsAKeyZeroLevelWithPricesWhichKeepsItsPlace) {
  // Whichever row the map yields first names the level; its place follows its key either way.
  const L2Book book = book_of(BookSide::Bid, {{kNaN, 2}, {0.00002, 3}, {1.0, 1}, {-1.0, 4}});
  const auto levels = L2Book::aggregate(book.bids, 10, BookSide::Bid);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].price, 1.0);
  EXPECT_TRUE(std::isnan(levels[1].price) || levels[1].price == 0.00002);
  EXPECT_EQ(levels[1].total_size, 5);
  EXPECT_EQ(levels[2].price, -1.0);
  EXPECT_EQ(book.best_bid(), 1.0);
}

// Many rows churned at random positions: the side keeps exactly the rows a plain map keeps, and a
// shallow aggregation of a deep side (most rows never shown) matches grouping every row.
TEST(BookLargeSide, ChurnKeepsRowsAndShallowLevelsMatchFullGrouping) {
  std::mt19937 rng(11);
  L2Book book("ABAT");
  std::map<std::int32_t, BookEntry> model;
  const char* const exchanges[] = {"ARCA", "NSDQ", "EDGX"};
  for (int i = 0; i < 40000; ++i) {
    const auto position = static_cast<std::int32_t>(rng() % 6000) - 3000;
    const bool remove = rng() % 3 == 0;
    const double price = 100.0 + static_cast<double>(rng() % 400) * 0.00007;
    const auto size = static_cast<std::int64_t>(rng() % 50 + 1);
    const char* exchange = exchanges[rng() % 3];
    book.apply_update({position, remove ? DepthOperation::Delete : DepthOperation::Insert, BookSide::Bid, price, size,
                       exchange});
    if (remove) {
      model.erase(position);
    } else {
      model[position] = BookEntry{exchange, price, size};
    }
  }
  ASSERT_EQ(book.bids.size(), model.size());
  for (const auto& [position, row] : model) {
    const auto it = book.bids.find(position);
    ASSERT_NE(it, book.bids.end()) << position;
    EXPECT_EQ(it->second, row) << position;
  }
  for (std::int32_t position = -3100; position < 3100; ++position) {
    EXPECT_EQ(book.bids.count(position), model.count(position)) << position;
  }

  // Every row grouped by key in the side's own order, the levels then sorted best first.
  std::map<std::int64_t, AggregatedLevel, std::greater<>> all;
  for (const auto& [position, row] : book.bids) {
    auto [it, fresh] = all.try_emplace(book::price_key(row.price));
    if (fresh) it->second.price = row.price;
    it->second.total_size += row.size;
    it->second.exchanges.emplace_back(row.exchange, row.size);
  }
  std::vector<AggregatedLevel> expected;
  for (auto& [key, level] : all) {
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    expected.push_back(level);
  }
  ASSERT_GT(expected.size(), 100u);
  for (const std::size_t depth : {std::size_t{1}, std::size_t{7}, std::size_t{50}, expected.size() + 5}) {
    const auto levels = L2Book::aggregate(book.bids, depth, BookSide::Bid);
    const std::vector<AggregatedLevel> want(expected.begin(),
                                            expected.begin() + static_cast<std::ptrdiff_t>(std::min(depth, expected.size())));
    EXPECT_EQ(levels, want) << "depth " << depth;
  }
}

// The first `count` non-negative positions whose hash under `seed` has its top `bits` bits clear: in
// a table of up to 2^bits slots they all share slot 0 as their home.
std::vector<std::int32_t> crowded_positions(std::uint64_t seed, int bits, std::size_t count) {
  const BookRows::Hash hash(seed);
  std::vector<std::int32_t> out;
  for (std::int32_t p = 0; out.size() < count; ++p) {
    if (hash(p) >> (64 - bits) == 0) out.push_back(p);
  }
  return out;
}

std::vector<std::int32_t> positions_in_order(const BookRows& rows) {
  std::vector<std::int32_t> out;
  for (const auto& [position, row] : rows) out.push_back(position);
  return out;
}

BookEntry entry_for(std::int32_t position) { return {"ARCA", 10.0 + (position % 100) * 0.01, position % 7 + 1}; }

TEST(BookRowsSeed, PositionsCrowdedUnderOneSeedSpreadUnderAnother) {
  constexpr std::uint64_t kCrowdedSeed = 1;
  constexpr std::uint64_t kOtherSeed = 2;
  const std::vector<std::int32_t> crowded = crowded_positions(kCrowdedSeed, 10, 200);

  // Under the other seed the same positions fall over the 1,024 top-bit values like random ones.
  const BookRows::Hash other(kOtherSeed);
  std::map<std::uint64_t, int> per_home;
  for (std::int32_t p : crowded) ++per_home[other(p) >> 54];
  int fullest = 0;
  for (const auto& [home, n] : per_home) fullest = std::max(fullest, n);
  EXPECT_LE(fullest, 4);
  EXPECT_GT(per_home.size(), 100u);

  // Stored under the seed they crowd, they would form one run of 200 slots: the side moves to a
  // fresh seed instead, and keeps every row at its place in the array.
  const struct {
    const char* name;
    std::uint64_t seed;
    bool moves_on;
  } cases[] = {{"crowding seed", kCrowdedSeed, true}, {"other seed", kOtherSeed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BookRows rows(c.seed);
    EXPECT_EQ(rows.seed(), c.seed);
    for (std::int32_t p : crowded) rows[p] = entry_for(p);
    EXPECT_EQ(rows.seed() != c.seed, c.moves_on);
    EXPECT_LE(rows.longest_probe(), c.moves_on ? BookRows::kProbeLimit : 8);
    EXPECT_EQ(positions_in_order(rows), crowded);
    for (std::int32_t p : crowded) {
      const auto it = rows.find(p);
      ASSERT_NE(it, rows.end()) << p;
      EXPECT_EQ(it->second, entry_for(p)) << p;
    }
  }

  EXPECT_EQ(BookRows().seed(), BookRows::process_seed());
  EXPECT_EQ(BookRows::Hash(kCrowdedSeed)(crowded[0]), BookRows::Hash(kCrowdedSeed)(crowded[0]));
}

// Positions a peer can pick offline against a fixed multiplicative hash: every one of them has its
// product with the 64-bit golden-ratio constant in the bottom 2^-12 of the range.
TEST(BookRowsSeed, PositionsPickedAgainstAFixedHashStayShortWhateverTheProcessSeed) {
  std::vector<std::int32_t> picked;
  for (std::uint32_t p = 0; picked.size() < 2000; ++p) {
    if ((static_cast<std::uint64_t>(p) * 0x9E3779B97F4A7C15ULL) >> 52 == 0) picked.push_back(static_cast<std::int32_t>(p));
  }
  L2Book book("ABAT");
  for (std::int32_t p : picked) book.apply_update(row(BookSide::Ask, p, 10.0, 100));
  EXPECT_LE(book.asks.longest_probe(), BookRows::kProbeLimit);
  // Churn through them: every row stays where a plain map has it.
  for (std::size_t i = 0; i < picked.size(); i += 2) {
    book.apply_update(row(BookSide::Ask, picked[i], 0, 0, "", DepthOperation::Delete));
  }
  for (std::size_t i = 0; i < picked.size(); i += 4) book.apply_update(row(BookSide::Ask, picked[i], 11.0, 5));
  EXPECT_LE(book.asks.longest_probe(), BookRows::kProbeLimit);
  for (std::size_t i = 0; i < picked.size(); ++i) {
    EXPECT_EQ(book.asks.count(picked[i]), i % 2 == 1 || i % 4 == 0 ? 1u : 0u) << picked[i];
  }
  EXPECT_EQ(book.asks.size(), picked.size() / 2 + picked.size() / 4);
}

// A run that only a lookup of a missing position walks end to end still counts: the next store lays
// the side out under a fresh seed.
TEST(BookRowsSeed, ALongWalkOfAnEraseRebuildsAtTheNextStore) {
  constexpr std::uint64_t kSeed = 3;
  const std::vector<std::int32_t> crowded = crowded_positions(kSeed, 10, BookRows::kProbeLimit + 2);
  BookRows rows(kSeed);
  for (std::size_t i = 0; i <= BookRows::kProbeLimit; ++i) rows[crowded[i]] = entry_for(crowded[i]);
  ASSERT_EQ(rows.seed(), kSeed);  // the last of them sits exactly kProbeLimit from its home
  EXPECT_EQ(rows.longest_probe(), BookRows::kProbeLimit);
  const std::vector<std::int32_t> order = positions_in_order(rows);

  EXPECT_EQ(rows.erase(crowded.back()), 0u);
  EXPECT_EQ(rows.seed(), kSeed);
  rows[crowded[0]].size = 42;  // an update of a present row is a store too
  EXPECT_NE(rows.seed(), kSeed);
  EXPECT_LT(rows.longest_probe(), BookRows::kProbeLimit);
  EXPECT_EQ(positions_in_order(rows), order);
  EXPECT_EQ(rows.find(crowded[0])->second.size, 42);
  for (std::size_t i = 1; i <= BookRows::kProbeLimit; ++i) EXPECT_EQ(rows.find(crowded[i])->second, entry_for(crowded[i]));
}

// The order rows are met in (which names a level by its first row) follows the updates only, so two
// sides fed the same updates under different seeds give the same levels.
TEST(BookRowsSeed, LevelsAndOrderDoNotDependOnTheSeed) {
  std::mt19937 rng(17);
  std::vector<DepthUpdate> updates;
  for (int i = 0; i < 5000; ++i) {
    const auto position = static_cast<std::int32_t>(rng() % 3000);
    const bool remove = rng() % 4 == 0;
    const double price = 50.0 + static_cast<double>(rng() % 200) * 0.00003;
    updates.push_back(row(BookSide::Bid, position, price, static_cast<std::int64_t>(rng() % 9 + 1),
                          "EX" + std::to_string(rng() % 5), remove ? DepthOperation::Delete : DepthOperation::Insert));
  }
  L2Book a("ABAT");
  L2Book b("ABAT");
  a.bids = BookRows(11);
  b.bids = BookRows(12);
  for (const DepthUpdate& u : updates) {
    a.apply_update(u);
    b.apply_update(u);
  }
  EXPECT_EQ(positions_in_order(a.bids), positions_in_order(b.bids));
  EXPECT_EQ(L2Book::aggregate(a.bids, 50, BookSide::Bid), L2Book::aggregate(b.bids, 50, BookSide::Bid));
}

// Every allocation a store makes may fail; whichever does, the side is left as it was and stays
// usable. With 16 rows the next store both widens the index and moves the rows to a larger array.
TEST(BookRowsAllocation, AFailedStoreLeavesTheSideAsItWas) {
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    BookRows rows(7);
    for (std::int32_t p = 0; p < 16; ++p) rows[p] = entry_for(p);
    const BookRows before = rows;
    const std::vector<std::int32_t> order = positions_in_order(rows);

    bool failed = false;
    g_allocations_before_failure = fail_at;
    try {
      rows[100] = entry_for(100);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    g_allocations_before_failure = -1;
    if (!failed) {
      EXPECT_GE(fail_at, 2);  // the index and the array both grew
      break;
    }
    EXPECT_EQ(rows, before);
    EXPECT_EQ(positions_in_order(rows), order);
    EXPECT_FALSE(rows.contains(100));
    EXPECT_EQ(rows.erase(100), 0u);
    EXPECT_EQ(rows, before);

    // Later changes go through as if the failed store had never been tried.
    rows[100] = entry_for(100);
    EXPECT_EQ(rows.erase(3), 1u);
    EXPECT_EQ(rows.erase(100), 1u);
    EXPECT_EQ(rows.size(), 15u);
    for (std::int32_t p = 0; p < 16; ++p) EXPECT_EQ(rows.count(p), p == 3 ? 0u : 1u) << p;
  }
}

}  // namespace
}  // namespace quillon
