// The demo's simulated gateway (the fake gateway's simulator): its depth rows, kept as the
// gateway's lists, never cross or lock the book, its bids fall and its asks rise down the lists,
// and it moves rows the way a gateway does, with inserts and deletes at the top and inside.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "broker.hpp"
#include "depth_list.hpp"
#include "quillon/book.hpp"
#include "quillon/depth_rows.hpp"

namespace quillon::testing {
namespace {

struct Moves {
  int inserts_at_top = 0, inserts_inside = 0, deletes_at_top = 0, deletes_inside = 0;
};

TEST(SimulatedMarket, NeverCrossedOrLockedAndMovesRowsAsAGatewayDoes) {
  fake_tws::Options options;
  options.simulate = true;
  Broker b(options);
  tws::Session session = b.connected();
  auto stream = rt::block_on(b.ex(), session.market_depth(tws::stock_contract("ABAT"), 10, true));
  ASSERT_TRUE(stream);

  ListModel lists{10, {}, {}};
  ibkr::DepthRows rows(10);
  L2Book book("ABAT");
  Moves moves;
  std::size_t seen = 0;
  const auto started = std::chrono::steady_clock::now();
  // Some seconds of the market (the simulator changes it every 50 ms), and every kind of move.
  const auto enough = [&] {
    return std::chrono::steady_clock::now() - started >= 3s && moves.inserts_at_top > 2 && moves.inserts_inside > 2 &&
           moves.deletes_at_top > 2 && moves.deletes_inside > 2;
  };
  while (!enough()) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << "not every kind of move within a minute";
    auto item = rt::block_on(b.ex(), rt::timeout(20s, stream->next()));
    ASSERT_TRUE(item) << "no row within the deadline";
    auto* row = std::get_if<tws::DepthRowMm>(&*item);
    ASSERT_NE(row, nullptr) << "an item that is no depth row with its exchange";
    const DepthUpdate u = ibkr::depth_update_from(tws::DepthRowMm(*row));
    const std::vector<Row>& side = u.side == BookSide::Bid ? lists.bids : lists.asks;
    const bool inside = u.position > 0 && static_cast<std::size_t>(u.position) + 1 < side.size();
    if (u.operation == DepthOperation::Insert && u.position == 0 && !side.empty()) ++moves.inserts_at_top;
    if (u.operation == DepthOperation::Insert && inside) ++moves.inserts_inside;
    if (u.operation == DepthOperation::Delete && u.position == 0) ++moves.deletes_at_top;
    if (u.operation == DepthOperation::Delete && inside) ++moves.deletes_inside;
    ASSERT_LT(static_cast<std::size_t>(u.position), u.operation == DepthOperation::Insert ? side.size() + 1 : side.size())
        << "a row past the end of the list";
    lists.apply(u);
    std::vector<DepthUpdate> changes;
    rows.apply(u, changes);
    for (DepthUpdate& c : changes) book.apply_update(std::move(c));
    ++seen;

    SCOPED_TRACE("after row " + std::to_string(seen));
    for (std::size_t i = 1; i < lists.bids.size(); ++i) ASSERT_LT(lists.bids[i].price, lists.bids[i - 1].price);
    for (std::size_t i = 1; i < lists.asks.size(); ++i) ASSERT_GT(lists.asks[i].price, lists.asks[i - 1].price);
    if (!lists.bids.empty() && !lists.asks.empty()) {
      ASSERT_LT(lists.bids.front().price, lists.asks.front().price) << "crossed or locked";
      // What the viewer shows of it: the same best prices.
      ASSERT_EQ(book.best_bid(), lists.bids.front().price);
      ASSERT_EQ(book.best_ask(), lists.asks.front().price);
    }
  }
  std::printf("%zu rows: %d inserts at the top, %d inside, %d deletes at the top, %d inside\n", seen,
              moves.inserts_at_top, moves.inserts_inside, moves.deletes_at_top, moves.deletes_inside);
  EXPECT_EQ(lists.bids.size(), 10u);
  EXPECT_EQ(lists.asks.size(), 10u);
}

}  // namespace
}  // namespace quillon::testing
