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
  const double scaled = std::round(price * 10000.0);  // std::round takes halves away from zero
  if (std::isnan(scaled)) return 0;
  // 2^63 is the first double above the largest int64; every double below it converts exactly.
  constexpr double two_pow_63 = 9223372036854775808.0;
  if (scaled >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

}  // namespace book

namespace {

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Group {
  std::int64_t key;
  double price;
  std::int64_t total;
  std::uint32_t rows;  // number of rows in the group
  std::uint32_t head;  // first and last row of the group's list, in the order met
  std::uint32_t tail;
  bool has_number;  // at least one row's price is a number
};

struct Member {
  const BookEntry* row;
  std::uint32_t next;  // the group's next row, or kNone
};

// Key -> group number, open addressing over a power-of-two table at most half full. A refresh groups
// every row of a side, so this avoids one node allocation per level.
class GroupIndex {
 public:
  explicit GroupIndex(std::size_t rows)
      : bits_(std::countr_zero(std::bit_ceil(std::max<std::size_t>(rows * 2, 8)))),
        slots_(std::size_t{1} << bits_, Slot{0, kNone}) {}

  // The group number of `key`, or `fresh` after recording that number for it.
  std::uint32_t find_or_add(std::int64_t key, std::uint32_t fresh) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> (64 - bits_);
    for (;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.group == kNone) {
        slot = Slot{key, fresh};
        return fresh;
      }
      if (slot.key == key) return slot.group;
    }
  }

 private:
  struct Slot {
    std::int64_t key;
    std::uint32_t group;
  };
  int bits_;
  std::vector<Slot> slots_;
};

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

std::vector<AggregatedLevel> L2Book::aggregate(const BookRows& rows, std::size_t depth, bool is_bid) {
  std::vector<AggregatedLevel> levels;
  if (depth == 0 || rows.empty()) return levels;

  // Group the rows in the map's order; a group takes the price of its first row.
  std::vector<Group> groups;
  std::vector<Member> members;  // every row, in the order met, chained group by group
  members.reserve(rows.size());
  GroupIndex index(rows.size());
  for (const auto& [position, row] : rows) {
    const auto at = static_cast<std::uint32_t>(members.size());
    members.push_back(Member{&row, kNone});
    const std::int64_t key = book::price_key(row.price);
    const auto fresh = static_cast<std::uint32_t>(groups.size());
    const std::uint32_t g = index.find_or_add(key, fresh);
    if (g == fresh) {
      groups.push_back(Group{key, row.price, 0, 0, at, at, false});
    } else {
      members[groups[g].tail].next = at;
      groups[g].tail = at;
    }
    Group& group = groups[g];
    group.total = wrapping_add(group.total, row.size);
    ++group.rows;
    group.has_number = group.has_number || !std::isnan(row.price);
  }

  // Ordering by key is ordering by price for every price that is a number: the key is monotonic and
  // distinct keys never share a price. Only the key-0 group can lack a numeric price; it goes last.
  struct Rank {
    std::uint64_t order;  // smaller is better
    std::uint32_t group;
  };
  std::vector<Rank> ranks;
  ranks.reserve(groups.size());
  std::uint32_t without_number = kNone;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].has_number) {
      without_number = g;
      continue;
    }
    // Flipping the sign bit maps the signed keys onto unsigned ones in the same order.
    const std::uint64_t ascending = static_cast<std::uint64_t>(groups[g].key) ^ (std::uint64_t{1} << 63);
    ranks.push_back(Rank{is_bid ? ~ascending : ascending, g});
  }
  const auto better = [](const Rank& a, const Rank& b) { return a.order < b.order; };
  const std::size_t kept_ranked = std::min(depth, ranks.size());
  const auto kept_end = ranks.begin() + static_cast<std::ptrdiff_t>(kept_ranked);
  if (kept_ranked < ranks.size()) std::nth_element(ranks.begin(), kept_end, ranks.end(), better);
  std::sort(ranks.begin(), kept_end, better);
  ranks.resize(kept_ranked);
  if (without_number != kNone && ranks.size() < depth) ranks.push_back(Rank{0, without_number});
  const std::size_t kept = ranks.size();

  levels.reserve(kept);
  std::vector<const BookEntry*> level_rows;
  for (std::size_t i = 0; i < kept; ++i) {
    const Group& g = groups[ranks[i].group];
    level_rows.clear();
    for (std::uint32_t m = g.head; m != kNone; m = members[m].next) level_rows.push_back(members[m].row);
    sort_by_size_stable(level_rows.begin(), level_rows.end());
    AggregatedLevel& level = levels.emplace_back();
    level.price = g.price;
    level.total_size = g.total;
    level.exchanges.reserve(g.rows);
    for (const BookEntry* row : level_rows) level.exchanges.emplace_back(row->exchange, row->size);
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
