#include "quillon/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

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

BookRows::BookRows(std::initializer_list<value_type> rows) : BookRows() {
  for (const value_type& r : rows) (*this)[r.first] = r.second;
}

namespace {

// The seed after `seed` (a splitmix64 step): as unknown to a peer as the first one.
std::uint64_t next_seed(std::uint64_t seed) noexcept {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Whether multiplying by `m` spreads arithmetic runs of positions evenly: every partial quotient of
// m / 2^64 is small up to denominators past the span of positions a book's rows usually cover. A
// large quotient a at denominator q would crowd every run of q positions into a few slots.
bool spreads_runs(std::uint64_t m) noexcept {
  constexpr std::uint64_t kLargestQuotient = 8;
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 24;
  if (m < 2) return false;
  // Euclid on (2^64, m); the first step by hand, since 2^64 does not fit.
  std::uint64_t quotient = ~std::uint64_t{0} / m;
  std::uint64_t rest = ~std::uint64_t{0} - quotient * m + 1;  // 2^64 - quotient * m, in [1, m]
  if (rest == m) {
    ++quotient;
    rest = 0;
  }
  std::uint64_t a = m;
  std::uint64_t b = rest;
  std::uint64_t q = 1, q_before = 0;  // denominators of the last two convergents
  for (;;) {
    if (quotient > kLargestQuotient) return false;
    const std::uint64_t next = quotient * q + q_before;
    q_before = q;
    q = next;
    if (b == 0 || q > kSpan) return true;
    quotient = a / b;
    rest = a % b;
    a = b;
    b = rest;
  }
}

}  // namespace

BookRows::Hash::Hash(std::uint64_t seed) noexcept : seed_(seed), salt_(next_seed(seed)), multiplier_(0) {
  // About one odd multiplier in thirty passes; the draw is fixed by the seed, so a test's seed
  // always gives the same hash.
  std::uint64_t draw = salt_;
  do {
    draw = next_seed(draw);
    multiplier_ = draw | 1;
  } while (!spreads_runs(multiplier_));
}

const BookRows::Hash& BookRows::process_hash() {
  static const Hash hash = [] {
    std::random_device source;
    return Hash((static_cast<std::uint64_t>(source()) << 32) ^ source());
  }();
  return hash;
}

std::size_t BookRows::slot_in(const std::vector<Slot>& slots, int shift, const Hash& hash, std::int32_t position,
                              std::size_t& walked) noexcept {
  const std::size_t mask = slots.size() - 1;
  const auto home = static_cast<std::size_t>(hash(position) >> shift);
  for (std::size_t i = home;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.row == kEmpty || slot.position == position) {
      walked = (i - home) & mask;
      return i;
    }
  }
}

void BookRows::grow() {
  const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> bigger(size, Slot{0, kEmpty});
  const int shift = 64 - std::countr_zero(size);
  // Same hash: slots are visited in the order of their home, which is also their order in the
  // doubled table, so the copy walks both tables front to back rather than touching the new one at
  // random. Only a row landing past the limit sends the whole table to a fresh seed.
  for (const Slot& slot : slots_) {
    if (slot.row == kEmpty) continue;
    std::size_t walked = 0;
    const std::size_t i = slot_in(bigger, shift, hash_, slot.position, walked);
    if (walked > kProbeLimit) {
      rebuild(size);
      return;
    }
    bigger[i] = slot;
  }
  slots_.swap(bigger);
  shift_ = shift;
}

void BookRows::rebuild(std::size_t size) {
  constexpr int kSeedsPerSize = 4;
  std::vector<Slot> fresh(size, Slot{0, kEmpty});
  std::uint64_t seed = hash_.seed();
  for (int tries = 1;; ++tries) {
    if (tries > kSeedsPerSize) {
      // Seeds keep failing only when the table is too crowded for its size, so give it room.
      size *= 2;
      fresh.assign(size, Slot{0, kEmpty});
      tries = 1;
    } else if (tries > 1) {
      std::fill(fresh.begin(), fresh.end(), Slot{0, kEmpty});
    }
    seed = next_seed(seed);
    const Hash hash(seed);
    const int shift = 64 - std::countr_zero(size);
    bool fits = true;
    for (std::size_t r = 0; r < rows_.size() && fits; ++r) {
      std::size_t walked = 0;
      const std::size_t i = slot_in(fresh, shift, hash, rows_[r].first, walked);
      fresh[i] = Slot{rows_[r].first, static_cast<std::uint32_t>(r)};
      fits = walked <= kProbeLimit;
    }
    if (fits) {
      slots_.swap(fresh);
      shift_ = shift;
      hash_ = hash;
      long_walk_ = false;
      return;
    }
  }
}

BookEntry& BookRows::operator[](std::int32_t position) {
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  if (long_walk_) rebuild(slots_.size());
  std::size_t walked = 0;
  std::size_t i = slot_of(position, walked);
  if (slots_[i].row != kEmpty) return rows_[slots_[i].row].second;
  // Every row sits within kProbeLimit of its home, this one too.
  for (int tries = 0; walked > kProbeLimit; ++tries) {
    rebuild(tries < 2 ? slots_.size() : slots_.size() * 2);
    i = slot_of(position, walked);
  }
  // The row first: should its allocation fail, no slot names a row that is not there.
  rows_.emplace_back(position, BookEntry{});
  slots_[i] = Slot{position, static_cast<std::uint32_t>(rows_.size() - 1)};
  return rows_.back().second;
}

BookRows::const_iterator BookRows::find(std::int32_t position) const noexcept {
  if (rows_.empty()) return end();
  std::size_t walked = 0;
  const Slot& slot = slots_[slot_of(position, walked)];
  if (slot.row == kEmpty) return end();
  return rows_.begin() + static_cast<std::ptrdiff_t>(slot.row);
}

std::size_t BookRows::erase(std::int32_t position) {
  if (rows_.empty()) return 0;
  std::size_t walked = 0;
  std::size_t hole = slot_of(position, walked);
  if (slots_[hole].row == kEmpty) {
    long_walk_ = long_walk_ || walked > kProbeLimit;
    return 0;
  }
  const std::uint32_t freed = slots_[hole].row;

  // Close the gap in the probe chains: a later slot moves back into the hole unless its home lies
  // cyclically after the hole, so every remaining position is still found from its home.
  const std::size_t mask = slots_.size() - 1;
  std::size_t run = 0;
  for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask, ++run) {
    if (slots_[j].row == kEmpty) break;
    const std::size_t h = home(slots_[j].position);
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{0, kEmpty};
  // A run this long is only slow, not wrong; the next store lays the index out afresh, where a
  // failed allocation can be reported.
  long_walk_ = long_walk_ || run > kProbeLimit;

  // The last row fills the freed place in the array, so the rows stay side by side.
  const auto last = static_cast<std::uint32_t>(rows_.size() - 1);
  if (freed != last) {
    rows_[freed] = std::move(rows_[last]);
    slots_[slot_of(rows_[freed].first, walked)].row = freed;
  }
  rows_.pop_back();
  return 1;
}

void BookRows::clear() noexcept {
  rows_.clear();
  for (Slot& slot : slots_) slot = Slot{0, kEmpty};
  long_walk_ = false;
}

std::size_t BookRows::longest_probe() const noexcept {
  std::size_t longest = 0;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].row != kEmpty) longest = std::max(longest, (i - home(slots_[i].position)) & mask);
  }
  return longest;
}

bool operator==(const BookRows& a, const BookRows& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [position, row] : a) {
    const auto it = b.find(position);
    if (it == b.end() || !(it->second == row)) return false;
  }
  return true;
}

bool L2Book::apply_update(DepthUpdate update) {
  BookRows& rows = update.side == BookSide::Bid ? bids : asks;
  ++update_count;
  if (update.operation != DepthOperation::Delete && update.size != 0) {
    if (rows.size() >= kMaxRowsPerSide && !rows.contains(update.position)) return false;
    BookEntry& row = rows[update.position];
    row.exchange = std::move(update.exchange);
    row.price = update.price;
    row.size = update.size;
  } else {
    rows.erase(update.position);
  }
  return true;
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookRows& rows, std::size_t depth, BookSide side,
                                               std::size_t max_pairs, std::size_t* pairs_left_out) {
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
    const std::size_t listed = std::min(g.rows.size(), max_pairs);
    if (listed < g.rows.size()) {
      // Only the largest are listed: picking them costs far less than ordering every row. The rows
      // sit in the array in the order they were met, so their addresses break ties as the stable
      // sort would.
      std::partial_sort(g.rows.begin(), g.rows.begin() + static_cast<std::ptrdiff_t>(listed), g.rows.end(),
                        [](const BookEntry* a, const BookEntry* b) {
                          return a->size != b->size ? a->size > b->size : std::less<>{}(a, b);
                        });
      if (pairs_left_out != nullptr) *pairs_left_out += g.rows.size() - listed;
      g.rows.resize(listed);
    } else {
      sort_by_size_stable(g.rows.begin(), g.rows.end());
    }
    AggregatedLevel& level = levels.emplace_back();
    level.price = g.price;
    level.total_size = g.total;
    level.exchanges.reserve(listed);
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
