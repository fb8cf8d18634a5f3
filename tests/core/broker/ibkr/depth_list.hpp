#pragma once
// The gateway's depth lists kept the plain way the protocol notes describe them, and what a book
// keyed by position shows, for the tests to compare the viewer's book with.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "quillon/book.hpp"
#include "quillon/depth_rows.hpp"

namespace quillon::testing {

using Row = ibkr::DepthRows::Row;

// The gateway's list as the protocol notes describe it, kept the plain way.
struct ListModel {
  std::size_t limit;
  std::vector<Row> bids, asks;

  void apply(const DepthUpdate& u) {
    std::vector<Row>& rows = u.side == BookSide::Bid ? bids : asks;
    if (u.position < 0) return;
    const auto at = static_cast<std::size_t>(u.position);
    const Row row{u.price, u.size, u.exchange};
    if (u.operation == DepthOperation::Delete) {
      if (at < rows.size()) rows.erase(rows.begin() + static_cast<long>(at));
    } else if (at >= rows.size()) {
      if (rows.size() < limit) rows.push_back(row);
    } else if (u.operation == DepthOperation::Insert) {
      rows.insert(rows.begin() + static_cast<long>(at), row);
      if (rows.size() > limit) rows.pop_back();
    } else {
      rows[at] = row;
    }
  }
};

using Shown = std::map<std::int32_t, std::tuple<double, std::int64_t, std::string>>;

// What a book keyed by position shows of a list: every row but those of size 0 (the book takes a
// size of 0 as a removal).
inline Shown shown(const std::vector<Row>& rows) {
  Shown out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size != 0) out[static_cast<std::int32_t>(i)] = {rows[i].price, rows[i].size, rows[i].exchange};
  return out;
}
inline Shown shown(const BookRows& rows) {
  Shown out;
  for (const auto& [position, e] : rows) out[position] = {e.price, e.size, e.exchange};
  return out;
}

}  // namespace quillon::testing
