// The gateway's depth rows kept as its lists, without a gateway: after every sequence of gateway
// rows the book fed with the changes holds exactly the rows of the lists, at their list positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depth_list.hpp"
#include "quillon/book.hpp"
#include "quillon/depth_rows.hpp"

namespace quillon::testing {
namespace {

using Op = DepthOperation;
constexpr BookSide bid = BookSide::Bid, ask = BookSide::Ask;

// A row as the gateway sends it.
DepthUpdate g(std::int32_t position, Op op, BookSide side, double price, std::int64_t size, std::string exchange = {}) {
  // Fields go in DepthUpdate's order: position, operation, side, price, size, exchange. The
  // exchange defaults to empty so deletes can leave it out.
  return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

struct Sequence {
  const char* name;
  // The row limit of each side, given alike to the DepthRows under test and to the ListModel it is
  // checked against.
  std::int32_t limit;
  std::vector<DepthUpdate> rows;
};

// Three asks and three bids to start from.
std::vector<DepthUpdate> three_a_side() {
  // Position 0 holds the best price on each side: asks rise from it and bids fall from it. Each
  // side then has rows at 0, 1 and 2.
  return {g(0, Op::Insert, ask, 12.35, 400, "NSDQ"), g(1, Op::Insert, ask, 12.36, 700, "ARCA"),
          g(2, Op::Insert, ask, 12.38, 900, "IEX"),  g(0, Op::Insert, bid, 12.30, 300, "NSDQ"),
          g(1, Op::Insert, bid, 12.29, 200, "ARCA"), g(2, Op::Insert, bid, 12.27, 100, "IEX")};
}

std::vector<DepthUpdate> then(std::vector<DepthUpdate> first, const std::vector<DepthUpdate>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

std::vector<DepthUpdate> full_bids(std::int32_t n) {
  std::vector<DepthUpdate> out;
  // Bids at 20.00, 19.99, … with sizes 100+i, so no two rows are alike and any shift of position
  // shows up as a changed row.
  for (std::int32_t i = 0; i < n; ++i) out.push_back(g(i, Op::Insert, bid, 20.0 - 0.01 * i, 100 + i, "B"));
  return out;
}

TEST(DepthRows, TheBookEqualsTheGatewaysListsAfterEverySequence) {
  const std::vector<Sequence> sequences = {
      {"inserts at the top", 10,
       then(three_a_side(), {g(0, Op::Insert, ask, 12.34, 50, "EDGX"), g(0, Op::Insert, bid, 12.31, 60, "EDGX")})},
      {"inserts in the middle", 10,
       then(three_a_side(), {g(1, Op::Insert, ask, 12.355, 10, "BATS"), g(2, Op::Insert, bid, 12.28, 20, "BATS")})},
      {"deletes at the top", 10, then(three_a_side(), {g(0, Op::Delete, ask, 12.35, 0), g(0, Op::Delete, bid, 12.30, 0)})},
      {"deletes in the middle", 10,
       then(three_a_side(), {g(1, Op::Delete, ask, 12.36, 0), g(1, Op::Delete, bid, 12.29, 0)})},
      {"the delete then insert a gateway sent", 10,
       then(three_a_side(), {g(1, Op::Delete, ask, 0, 0), g(2, Op::Insert, ask, 12.40, 250, "NSDQ")})},
      {"an update and an insert past the end", 10,
       then(three_a_side(), {g(7, Op::Update, ask, 12.50, 5, "IEX"), g(9, Op::Insert, bid, 12.10, 6, "IEX")})},
      {"a delete past the end", 10, then(three_a_side(), {g(3, Op::Delete, ask, 0, 0), g(9, Op::Delete, bid, 0, 0)})},
      {"a full side with an insert at the top", 10, then(full_bids(10), {g(0, Op::Insert, bid, 20.01, 7, "TOP")})},
      {"a full side with an insert past the end", 10, then(full_bids(10), {g(10, Op::Insert, bid, 19.0, 7, "LOW")})},
      {"a full side with an insert in the middle, then a delete at the top", 10,
       then(full_bids(10), {g(4, Op::Insert, bid, 19.965, 7, "MID"), g(0, Op::Delete, bid, 0, 0)})},
      {"updates in place, one of size 0", 10,
       then(three_a_side(), {g(1, Op::Update, ask, 12.37, 800, "ARCA"), g(2, Op::Update, bid, 12.27, 0, "IEX")})},
      {"a row of size 0 moved by an insert", 10,
       then(three_a_side(), {g(1, Op::Update, bid, 12.29, 0, "ARCA"), g(0, Op::Insert, bid, 12.32, 40, "EDGX"),
                             g(0, Op::Delete, bid, 0, 0), g(0, Op::Delete, bid, 0, 0)})},
      {"rows alike moved by a delete", 10,
       {g(0, Op::Insert, ask, 1.0, 5, "X"), g(1, Op::Insert, ask, 1.0, 5, "X"), g(2, Op::Insert, ask, 1.0, 5, "X"),
        g(0, Op::Delete, ask, 0, 0)}},
      {"a negative position", 10, then(three_a_side(), {g(-1, Op::Insert, ask, 9.0, 1), g(-1, Op::Delete, bid, 0, 0)})},
      {"one row a side", 1,
       {g(0, Op::Insert, bid, 5.0, 1, "A"), g(0, Op::Insert, bid, 5.1, 2, "B"), g(1, Op::Insert, bid, 4.9, 3, "C"),
        g(0, Op::Delete, bid, 0, 0), g(3, Op::Update, bid, 5.2, 4, "D")}},
  };
  // Each sequence starts from empty state, so one sequence cannot leak rows into the next.
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    ibkr::DepthRows rows(s.limit);
    ListModel model{static_cast<std::size_t>(s.limit), {}, {}};
    L2Book book("ABAT");
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
      std::vector<DepthUpdate> changes;
      // The DepthRows and the model see the same gateway row, but the book sees only the changes
      // DepthRows emits. The book therefore matches the model only if those changes are complete.
      rows.apply(s.rows[k], changes);
      model.apply(s.rows[k]);
      for (DepthUpdate& c : changes) book.apply_update(std::move(c));
      SCOPED_TRACE("after gateway row " + std::to_string(k));
      // shown() drops size-0 rows from the model's list, because the book treats size 0 as a
      // removal.
      ASSERT_EQ(shown(book.bids), shown(model.bids));
      ASSERT_EQ(shown(book.asks), shown(model.asks));
      // The kept lists must match the model exactly, size-0 rows included, and not only what the
      // book shows.
      ASSERT_EQ(rows.side(bid), model.bids);
      ASSERT_EQ(rows.side(ask), model.asks);
      // Only the bid side is checked against the limit; the full-side sequences fill bids only.
      ASSERT_LE(rows.side(bid).size(), static_cast<std::size_t>(s.limit));
    }
  }
}

// The changes themselves for the sequence a gateway really sent: only rows whose content changed,
// the gateway's own row with its operation, the row that left the end as a delete.
TEST(DepthRows, ChangesAreTheRowsThatMovedAndTheOneThatLeft) {
  ibkr::DepthRows rows(10);
  std::vector<DepthUpdate> changes;
  for (const DepthUpdate& u : three_a_side()) rows.apply(u, changes);
  // The setup's six inserts are dropped, so each check below sees only the changes of one gateway
  // row.
  changes.clear();
  // A failed ASSERT inside the lambda returns only from the lambda. The test goes on to the later
  // steps.
  const auto same = [](const std::vector<DepthUpdate>& got, const std::vector<DepthUpdate>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("change " + std::to_string(i));
      EXPECT_EQ(got[i].position, want[i].position);
      EXPECT_EQ(got[i].operation, want[i].operation);
      EXPECT_EQ(got[i].side, want[i].side);
      EXPECT_EQ(got[i].price, want[i].price);
      EXPECT_EQ(got[i].size, want[i].size);
      EXPECT_EQ(got[i].exchange, want[i].exchange);
    }
  };
  rows.apply(g(1, Op::Delete, ask, 12.36, 0, "ARCA"), changes);
  // Asks [12.35, 12.36, 12.38] lose position 1 and become [12.35, 12.38]. The 12.38 row moves up
  // to 1 and is sent as an update with its own content. Position 2 is now empty, so it goes out as
  // a delete with zero price and size.
  same(changes, {g(1, Op::Update, ask, 12.38, 900, "IEX"), g(2, Op::Delete, ask, 0, 0)});
  changes.clear();
  rows.apply(g(2, Op::Insert, ask, 12.40, 250, "NSDQ"), changes);
  // The ask list now has two rows, so an insert at 2 lands at its end and shifts nothing. It is
  // the only change.
  same(changes, {g(2, Op::Insert, ask, 12.40, 250, "NSDQ")});
  changes.clear();
  rows.apply(g(0, Op::Insert, bid, 12.31, 10, "EDGX"), changes);
  // An insert at the top of three bids pushes each old bid down one place. Each moved row is sent
  // as an update at its new position, which makes four changes in all.
  same(changes, {g(0, Op::Insert, bid, 12.31, 10, "EDGX"), g(1, Op::Update, bid, 12.30, 300, "NSDQ"),
                 g(2, Op::Update, bid, 12.29, 200, "ARCA"), g(3, Op::Update, bid, 12.27, 100, "IEX")});
  changes.clear();
  // Rows alike need no change when they move.
  ibkr::DepthRows alike(10);
  for (std::int32_t i = 0; i < 3; ++i) alike.apply(g(i, Op::Insert, ask, 1.0, 5, "X"), changes);
  changes.clear();
  alike.apply(g(0, Op::Delete, ask, 1.0, 5, "X"), changes);
  // After the delete, positions 0 and 1 hold the same content as before, so nothing is sent for
  // them. Only the emptied position 2 is deleted.
  same(changes, {g(2, Op::Delete, ask, 0, 0)});
  changes.clear();
  // The reset: a delete for every row the book shows, bids first, then nothing is left.
  rows.clear(changes);
  // At this point bids hold four rows (the EDGX insert and three originals) and asks hold three
  // (12.35, 12.38, 12.40). That gives four bid deletes and then three ask deletes.
  same(changes, {g(0, Op::Delete, bid, 0, 0), g(1, Op::Delete, bid, 0, 0), g(2, Op::Delete, bid, 0, 0),
                 g(3, Op::Delete, bid, 0, 0), g(0, Op::Delete, ask, 0, 0), g(1, Op::Delete, ask, 0, 0),
                 g(2, Op::Delete, ask, 0, 0)});
  EXPECT_TRUE(rows.side(bid).empty());
  EXPECT_TRUE(rows.side(ask).empty());
}

}  // namespace
}  // namespace quillon::testing
