#pragma once
// Order book records and the book itself.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// One change of one row of the order book, as a feed reports it.
struct DepthUpdate {
  std::int32_t position = 0;
  DepthOperation operation = DepthOperation::Update;
  BookSide side = BookSide::Ask;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

// Source-value mappings shared by every producer, so relay and broker rows agree.
// 0 -> Insert, 2 -> Delete, anything else -> Update.
DepthOperation depth_operation_from_source(std::int64_t value) noexcept;
// Only the exact text "bid" is the bid side; anything unrecognised goes to the ask side.
BookSide book_side_from_relay(std::string_view side) noexcept;
// TWS side 1 is the bid side; any other value the ask side.
BookSide book_side_from_broker(std::int64_t side) noexcept;

// One row of one side. A stored row never has size 0: that size removes the row instead.
struct BookEntry {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;

  bool operator==(const BookEntry&) const = default;
};

// Rows of one side keyed by the source's row position: a hash map whose rows sit side by side in one
// array, so that a refresh walks a million of them at memory speed instead of chasing one node per
// row. Storing or removing a row moves at most one other row within the array (the last one fills a
// removed row's place); no row changes its position key. Nothing may rely on the iteration order.
//
// Positions come from a peer, so the index is keyed by a seed the peer never sees: positions picked
// to share a run of slots under one seed land apart under another. Should a walk through the index
// still grow past kProbeLimit slots, the index is rebuilt under a fresh seed rather than left slow.
// The rows keep their place in the array through such a rebuild.
class BookRows {
 public:
  using key_type = std::int32_t;
  using mapped_type = BookEntry;
  using value_type = std::pair<std::int32_t, BookEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;  // keys are never changed through iteration

  // Longest walk from a position's home slot that the index tolerates before it is rebuilt.
  static constexpr std::size_t kProbeLimit = 128;

  // The index's hash under one seed: a salt and an odd multiplier drawn from the seed, the multiplier
  // one that, like the golden ratio, spreads runs of neighbouring positions evenly over the slots.
  // A position's home slot in a table of 2^k slots is the top k bits of its hash.
  class Hash {
   public:
    explicit Hash(std::uint64_t seed) noexcept;
    std::uint64_t seed() const noexcept { return seed_; }
    std::uint64_t operator()(std::int32_t position) const noexcept {
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(position)) ^ salt_) * multiplier_;
    }

   private:
    std::uint64_t seed_;
    std::uint64_t salt_;
    std::uint64_t multiplier_;
  };

  // Keyed by the process's seed, drawn once from the system's random source.
  BookRows() : hash_(process_hash()) {}
  explicit BookRows(std::uint64_t seed) noexcept : hash_(seed) {}
  BookRows(std::initializer_list<value_type> rows);

  static std::uint64_t process_seed() { return process_hash().seed(); }

  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const_iterator begin() const noexcept { return rows_.begin(); }
  const_iterator end() const noexcept { return rows_.end(); }

  // The row at `position`, created empty when there is none.
  BookEntry& operator[](std::int32_t position);
  const_iterator find(std::int32_t position) const noexcept;
  bool contains(std::int32_t position) const noexcept { return find(position) != end(); }
  std::size_t count(std::int32_t position) const noexcept { return contains(position) ? 1 : 0; }
  // Number of rows removed (0 or 1).
  std::size_t erase(std::int32_t position);
  void clear() noexcept;

  // The seed the index is keyed by now: the one it was made with until a long walk replaced it.
  std::uint64_t seed() const noexcept { return hash_.seed(); }
  // The longest distance of any row's slot from its home slot, for checking the index's shape.
  std::size_t longest_probe() const noexcept;

  // Same rows under the same positions, whatever the order.
  friend bool operator==(const BookRows& a, const BookRows& b);

 private:
  // One index slot: a position and the place of its row in rows_ (kEmpty for a free slot).
  struct Slot {
    std::int32_t position;
    std::uint32_t row;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

  // The slot holding `position` in `slots` (2^(64 - shift) of them), or the free one where it would
  // go; `walked` is its distance from the position's home slot.
  static std::size_t slot_in(const std::vector<Slot>& slots, int shift, const Hash& hash, std::int32_t position,
                             std::size_t& walked) noexcept;
  std::size_t slot_of(std::int32_t position, std::size_t& walked) const noexcept {
    return slot_in(slots_, shift_, hash_, position, walked);
  }
  std::size_t home(std::int32_t position) const noexcept { return static_cast<std::size_t>(hash_(position) >> shift_); }
  static const Hash& process_hash();
  void grow();
  // Lays the rows out again in a table of at least `size` slots under fresh seeds, until every row
  // sits within kProbeLimit of its home; the table doubles should a few seeds in a row fail.
  void rebuild(std::size_t size);

  std::vector<value_type> rows_;
  std::vector<Slot> slots_;  // open addressing with linear probing, at most half full
  int shift_ = 64;
  Hash hash_;
  bool long_walk_ = false;  // an erase walked past kProbeLimit: the next store rebuilds first
};

// One displayed price level: the rows whose prices share a 1e-4 key.
struct AggregatedLevel {
  double price = 0.0;  // the price of the first row of the level met while grouping
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // one (exchange, size) per row, largest first

  bool operator==(const AggregatedLevel&) const = default;
};

namespace book {
// The level key of a price: price x 10000 rounded half away from zero, saturated to the 64-bit range;
// a price that is not a number gets 0.
std::int64_t price_key(double price) noexcept;
}  // namespace book

// The Level II book of one symbol. No locking of its own: the application keeps it behind a mutex.
//
// Rows whose price is not a number are stored like any other row and join the level of key 0. A level
// made of such rows alone is placed after every other level on both sides, so it never takes a
// displayed place from a level with a price; a key-0 level that also holds rows with a price is placed
// by its key like any other. Such rows are never the best bid or best ask: a side whose rows all lack
// a numeric price has no best price.
struct L2Book {
  // Rows a side keeps at most. A real book is a few hundred rows deep; a relay that hands out a new
  // position with every record could otherwise make a side grow until a refresh, which walks every
  // row, no longer fits its tick.
  static constexpr std::size_t kMaxRowsPerSide = 100'000;
  // (exchange, size) pairs a level lists at most when the depth view is built, the largest first; the
  // level's total is still the sum of all its rows. A real level lists a few dozen.
  static constexpr std::size_t kMaxLevelPairs = 200;

  explicit L2Book(std::string book_symbol = {}) : symbol(std::move(book_symbol)) {}

  std::string symbol;  // empty for the placeholder book before the first connect
  BookRows bids;
  BookRows asks;
  std::uint64_t update_count = 0;  // wraps at the 64-bit limit

  // A size of 0 or a delete removes the row at the position (a missing row is fine); anything else
  // stores the row there, replacing what was there. Every call counts, also one that changed nothing.
  // False only for a row at a new position on a side that already holds kMaxRowsPerSide rows: that
  // row is refused and the side stays as it was (a change of a row it holds is never refused).
  bool apply_update(DepthUpdate update);

  // The best `depth` levels of one side, best first: highest price first for bids, lowest for asks.
  // Each level lists at most `max_pairs` of its (exchange, size) pairs, the largest first, in the
  // order a full list would have them; `pairs_left_out`, when given, is increased by the number of
  // pairs not listed. Totals always cover every row.
  static std::vector<AggregatedLevel> aggregate(const BookRows& rows, std::size_t depth, BookSide side,
                                                std::size_t max_pairs = static_cast<std::size_t>(-1),
                                                std::size_t* pairs_left_out = nullptr);

  // Taken over every row of the side, not only the displayed levels.
  std::optional<double> best_bid() const noexcept;
  std::optional<double> best_ask() const noexcept;
};

}  // namespace quillon
