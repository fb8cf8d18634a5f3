#pragma once
// The gateway's depth rows as the gateway means them. Its rows on each side are a list: an insert
// at row p puts the new row at p and moves the rows from p down by one, a delete at p takes that
// row out and moves the rows below it up, an update replaces row p, and an update or insert past
// the end adds the row at the end. The book keys rows by position and never moves one, so each
// gateway row is turned here into the plain-key row changes that make such a book equal to the
// lists again. No I/O: rows in, row changes out.
#include <cstdint>
#include <string>
#include <vector>

#include "quillon/book.hpp"

namespace quillon::ibkr {

class DepthRows {
 public:
  // Keeps at most `rows` rows a side (the rows asked for); a row pushed past the last is dropped.
  explicit DepthRows(std::int32_t rows);

  // Applies one gateway row (its operation mapped already) and appends to `out` the changes for
  // the book, in order: the rows whose content changed as updates (the gateway's own row with its
  // operation), then the row that left the end, if any, as a delete. A delete past the end, a row
  // at a negative position and an insert or update past the end of a full side change nothing.
  void apply(const DepthUpdate& row, std::vector<DepthUpdate>& out);

  // Empties both sides; `out` gets a delete for every row the book holds, bids first, each side
  // from the top.
  void clear(std::vector<DepthUpdate>& out);

  struct Row {
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    bool operator==(const Row&) const = default;
  };
  const std::vector<Row>& side(BookSide side) const { return side == BookSide::Bid ? bids_ : asks_; }

 private:
  std::size_t limit_;
  std::vector<Row> bids_;
  std::vector<Row> asks_;
};

}  // namespace quillon::ibkr
