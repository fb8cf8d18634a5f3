#include "quillon/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quillon {

DepthOperation depth_operation_from_source(std::int64_t value) noexcept {
  switch (value) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

BookSide book_side_from_relay(std::string_view side) noexcept { return side == "bid" ? BookSide::Bid : BookSide::Ask; }

BookSide book_side_from_broker(std::int64_t side) noexcept { return side == 1 ? BookSide::Bid : BookSide::Ask; }

namespace book {

std::int64_t price_key(double price) noexcept {
  const double scaled = price * 10000.0;
  if (std::isnan(scaled)) return 0;
  // 2^63 is the first double above the largest int64; every double below it converts exactly.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (scaled >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  // Rounding half away from zero without a call into libm, since a refresh keys every row: the
  // conversion truncates, and the fraction left over is exact in a double. From 2^52 up every
  // double is a whole number and the fraction is 0.
  auto key = static_cast<std::int64_t>(scaled);
  const double fraction = scaled - static_cast<double>(key);
  if (fraction >= 0.5) {
    ++key;
  } else if (fraction <= -0.5) {
    --key;
  }
  return key;
}

}  // namespace book

namespace {

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Largest size first; rows of equal size keep the order in which they were met.
void sort_by_size_stable(std::vector<const BookEntry*>::iterator first, std::vector<const BookEntry*>::iterator last) {
  const auto larger = [](const BookEntry* a, const BookEntry* b) { return a->size > b->size; };
  if (last - first > 32) {
    std::stable_sort(first, last, larger);
    return;
  }
  // Levels hold a handful of rows; an insertion sort is stable and needs no buffer.
  if (first == last) return;
  for (auto it = first + 1; it != last; ++it) {
    const BookEntry* row = *it;
    auto hole = it;
    for (; hole != first && larger(row, *(hole - 1)); --hole) *hole = *(hole - 1);
    *hole = row;
  }
}

}  // namespace

BookRows::BookRows(std::initializer_list<value_type> rows) {
  for (const value_type& r : rows) (*this)[r.first] = r.second;
}

std::size_t BookRows::home(std::int32_t position) const noexcept {
  // Fibonacci hashing: the high bits of the product, so neighbouring positions spread out.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(position)) *
                                   0x9E3779B97F4A7C15ULL) >> shift_);
}

std::size_t BookRows::slot_of(std::int32_t position) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(position);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.row == kEmpty || slot.position == position) return i;
  }
}

void BookRows::grow() {
  const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> old(size, Slot{0, kEmpty});
  old.swap(slots_);
  shift_ = 64 - std::countr_zero(size);
  // Slots are visited in the order of their home, which is also their order in the doubled table,
  // so rebuilding walks both tables front to back rather than touching the new one at random.
  for (const Slot& slot : old) {
    if (slot.row != kEmpty) slots_[slot_of(slot.position)] = slot;
  }
}

BookEntry& BookRows::operator[](std::int32_t position) {
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t i = slot_of(position);
  if (slots_[i].row != kEmpty) return rows_[slots_[i].row].second;
  slots_[i] = Slot{position, static_cast<std::uint32_t>(rows_.size())};
  return rows_.emplace_back(position, BookEntry{}).second;
}

BookRows::const_iterator BookRows::find(std::int32_t position) const noexcept {
  if (rows_.empty()) return end();
  const Slot& slot = slots_[slot_of(position)];
  if (slot.row == kEmpty) return end();
  return rows_.begin() + static_cast<std::ptrdiff_t>(slot.row);
}

std::size_t BookRows::erase(std::int32_t position) {
  if (rows_.empty()) return 0;
  std::size_t hole = slot_of(position);
  if (slots_[hole].row == kEmpty) return 0;
  const std::uint32_t freed = slots_[hole].row;

  // Close the gap in the probe chains: a later slot moves back into the hole unless its home lies
  // cyclically after the hole, so every remaining position is still found from its home.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
    if (slots_[j].row == kEmpty) break;
    const std::size_t h = home(slots_[j].position);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{0, kEmpty};

  // The last row fills the freed place in the array, so the rows stay side by side.
  const auto last = static_cast<std::uint32_t>(rows_.size() - 1);
  if (freed != last) {
    rows_[freed] = std::move(rows_[last]);
    slots_[slot_of(rows_[freed].first)].row = freed;
  }
  rows_.pop_back();
  return 1;
}

void BookRows::clear() noexcept {
  rows_.clear();
  for (Slot& slot : slots_) slot = Slot{0, kEmpty};
}

bool operator==(const BookRows& a, const BookRows& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [position, row] : a) {
    const auto it = b.find(position);
    if (it == b.end() || !(it->second == row)) return false;
  }
  return true;
}

void L2Book::apply_update(DepthUpdate update) {
  BookRows& rows = update.side == BookSide::Bid ? bids : asks;
  if (update.operation != DepthOperation::Delete && update.size != 0) {
    BookEntry& row = rows[update.position];
    row.exchange = std::move(update.exchange);
    row.price = update.price;
    row.size = update.size;
  } else {
    rows.erase(update.position);
  }
  ++update_count;
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookRows& rows, std::size_t depth, BookSide side) {
  std::vector<AggregatedLevel> levels;
  if (depth == 0 || rows.empty()) return levels;
  // No side has more levels than rows; this also keeps the buffers below sized by the book.
  const std::size_t wanted = std::min(depth, rows.size());

  // Ordering by key is ordering by price for every price that is a number: the key is monotonic and
  // distinct keys never share a price. Flipping the sign bit maps the signed keys onto unsigned ones
  // in the same order; smaller is better on both sides.
  const bool is_bid = side == BookSide::Bid;
  const auto order_of = [is_bid](std::int64_t key) {
    const std::uint64_t ascending = static_cast<std::uint64_t>(key) ^ (std::uint64_t{1} << 63);
    return is_bid ? ~ascending : ascending;
  };

  // First pass: the `wanted` best distinct keys among rows with a price. A refresh shows a few dozen
  // levels of a book that may hold a million rows, so only keys that can still make the cut are
  // collected, and the collection is cut back to the best `wanted` whenever it fills.
  std::vector<std::uint64_t> best;
  const std::size_t capacity = std::min(rows.size(), wanted * 2 + 64);
  best.reserve(capacity + 1);
  bool have_cut = false;
  std::uint64_t cut = 0;  // with have_cut: no key at or beyond it can be among the best
  bool any_nan = false;
  bool zero_with_number = false;
  const auto cut_back = [&] {
    std::sort(best.begin(), best.end());
    best.erase(std::unique(best.begin(), best.end()), best.end());
    if (best.size() >= wanted) {
      best.resize(wanted);
      // Keys equal to the worst kept one are already in; only better ones can change the set.
      have_cut = true;
      cut = best.back();
    }
  };
  for (const auto& [position, row] : rows) {
    if (std::isnan(row.price)) {
      any_nan = true;
      continue;
    }
    const std::int64_t key = book::price_key(row.price);
    zero_with_number = zero_with_number || key == 0;
    const std::uint64_t order = order_of(key);
    if (have_cut && order >= cut) continue;
    best.push_back(order);
    if (best.size() > capacity) cut_back();
  }
  cut_back();
  const std::size_t ranked = best.size();
  // Only a key-0 level made of rows without a price alone goes last, and only into a place left free.
  const bool nan_level = any_nan && !zero_with_number && ranked < wanted;
  const std::size_t kept = ranked + (nan_level ? 1 : 0);
  if (kept == 0) return levels;
  const std::uint64_t worst = ranked > 0 ? best.back() : 0;
  const std::uint64_t zero_order = order_of(0);

  // Second pass, in the same map order: every row of a kept level joins it; a level takes the price
  // of its first row met, and its rows keep the order met for the stable sort by size.
  struct Level {
    bool started = false;
    double price = 0.0;
    std::int64_t total = 0;
    std::vector<const BookEntry*> rows;
  };
  std::vector<Level> groups(kept);
  for (const auto& [position, row] : rows) {
    std::size_t g;
    if (std::isnan(row.price)) {
      if (nan_level) {
        g = ranked;
      } else if (zero_order <= worst) {
        const auto it = std::lower_bound(best.begin(), best.end(), zero_order);
        if (it == best.end() || *it != zero_order) continue;
        g = static_cast<std::size_t>(it - best.begin());
      } else {
        continue;
      }
    } else {
      const std::uint64_t order = order_of(book::price_key(row.price));
      if (order > worst) continue;
      const auto it = std::lower_bound(best.begin(), best.end(), order);
      if (*it != order) continue;
      g = static_cast<std::size_t>(it - best.begin());
    }
    Level& level = groups[g];
    if (!level.started) {
      level.started = true;
      level.price = row.price;
    }
    level.total = wrapping_add(level.total, row.size);
    level.rows.push_back(&row);
  }

  levels.reserve(kept);
  for (Level& g : groups) {
    sort_by_size_stable(g.rows.begin(), g.rows.end());
    AggregatedLevel& level = levels.emplace_back();
    level.price = g.price;
    level.total_size = g.total;
    level.exchanges.reserve(g.rows.size());
    for (const BookEntry* row : g.rows) level.exchanges.emplace_back(row->exchange, row->size);
  }
  return levels;
}

std::optional<double> L2Book::best_bid() const noexcept {
  std::optional<double> best;
  for (const auto& [position, row] : bids) {
    if (!std::isnan(row.price) && (!best || row.price > *best)) best = row.price;
  }
  return best;
}

std::optional<double> L2Book::best_ask() const noexcept {
  std::optional<double> best;
  for (const auto& [position, row] : asks) {
    if (!std::isnan(row.price) && (!best || row.price < *best)) best = row.price;
  }
  return best;
}

}  // namespace quillon
