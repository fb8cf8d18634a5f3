#include "quillon/depth_rows.hpp"

#include <algorithm>
#include <utility>

namespace quillon::ibkr {
namespace {

DepthUpdate change(std::size_t position, DepthOperation op, BookSide side, const DepthRows::Row& row) {
  return DepthUpdate{static_cast<std::int32_t>(position), op, side, row.price, row.size, row.exchange};
}

DepthUpdate removal(std::size_t position, BookSide side) {
  return DepthUpdate{static_cast<std::int32_t>(position), DepthOperation::Delete, side, 0.0, 0, {}};
}

}  // namespace

DepthRows::DepthRows(std::int32_t rows) : limit_(static_cast<std::size_t>(std::max(rows, 0))) {
  bids_.reserve(limit_ + 1);
  asks_.reserve(limit_ + 1);
}

void DepthRows::apply(const DepthUpdate& update, std::vector<DepthUpdate>& out) {
  if (update.position < 0) return;
  const BookSide side = update.side;
  std::vector<Row>& rows = side == BookSide::Bid ? bids_ : asks_;
  const auto at = static_cast<std::size_t>(update.position);
  const std::size_t before = rows.size();

  if (update.operation == DepthOperation::Delete) {
    if (at >= before) return;
    Row gone = std::move(rows[at]);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
    // Row i now holds what row i + 1 held; a row that held the same already shows right.
    for (std::size_t i = at; i < rows.size(); ++i) {
      const Row& was = i == at ? gone : rows[i - 1];
      if (rows[i] != was) out.push_back(change(i, DepthOperation::Update, side, rows[i]));
    }
    out.push_back(removal(rows.size(), side));
    return;
  }

  Row row{update.price, update.size, update.exchange};
  if (at >= before) {
    // Past the end: the row goes at the end, while the side has room for it.
    if (before >= limit_) return;
    rows.push_back(std::move(row));
    out.push_back(change(before, update.operation, side, rows.back()));
    return;
  }
  if (update.operation != DepthOperation::Insert) {
    rows[at] = std::move(row);
    out.push_back(change(at, update.operation, side, rows[at]));
    return;
  }
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
  out.push_back(change(at, update.operation, side, rows[at]));
  // Row i now holds what row i - 1 held, and what it held itself has moved to i + 1; a row that
  // held the same already shows right. Past the old end there was nothing to compare with.
  const std::size_t shown = std::min(rows.size(), limit_);
  for (std::size_t i = at + 1; i < shown; ++i)
    if (i >= before || rows[i] != rows[i + 1]) out.push_back(change(i, DepthOperation::Update, side, rows[i]));
  // On a full side the last row has gone past the end; its position now holds the row above it.
  if (rows.size() > limit_) rows.pop_back();
}

void DepthRows::clear(std::vector<DepthUpdate>& out) {
  for (BookSide side : {BookSide::Bid, BookSide::Ask}) {
    std::vector<Row>& rows = side == BookSide::Bid ? bids_ : asks_;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].size != 0) out.push_back(removal(i, side));
    rows.clear();
  }
}

}  // namespace quillon::ibkr
