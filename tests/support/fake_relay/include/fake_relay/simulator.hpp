#pragma once
// A moving Level II feed for one symbol, for the demo and for manual testing: a book of several
// exchanges on each side that drifts and reshuffles, trades with the day's volume and VWAP,
// company information, depth-status texts and a LULD band around the price. It produces relay
// messages; the caller numbers them and picks the carrier, so any relay can serve the same feed.
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quillon/l2_types.hpp"

namespace fake_relay {

class Simulator {
 public:
  // `levels` price levels a cent apart on each side, each held by one to three exchanges: deep
  // enough that every depth the viewer offers (10 to 50 levels) shows a full ladder.
  explicit Simulator(std::string symbol, std::uint32_t seed = 1, double start_price = 3.25, int levels = 60);

  const std::string& symbol() const noexcept { return symbol_; }

  // What a new subscriber gets first: company information, the whole book as a snapshot and the
  // current depth-status text.
  std::vector<quillon::L2Message> opening();
  // The LULD band around the current price.
  quillon::L2Message luld_band() const;
  // One tick of the feed (the demo runs ten a second): row changes, now and then a trade with the
  // volume that follows it, a depth-status text, and with `luld` a new band once the price has
  // moved away from the last one.
  std::vector<quillon::L2Message> step(bool luld);

  double mid() const noexcept { return mid_; }
  int rows() const noexcept { return rows_; }

 private:
  struct Row {
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;
  };

  void rebuild_rows();
  quillon::L2Message depth_of(bool bid, int position, std::int32_t operation) const;
  std::string now_text() const;
  int uniform(int lo, int hi);
  // An exchange that no other row of this row's level quotes.
  std::string free_exchange(const std::vector<Row>& side, int position);

  std::string symbol_;
  std::mt19937 rng_;
  double mid_;
  int levels_;
  // Level of each row position (0 = best), the same on both sides; rows of a level are adjacent.
  std::vector<int> level_of_;
  int rows_;
  std::vector<Row> bids_, asks_;
  double volume_ = 0;
  double notional_ = 0;
  double band_center_ = 0;
  std::uint64_t steps_ = 0;
  std::string status_;
};

// One simulator per symbol that someone asked for, made on first request, so that any symbol a
// user types gets a feed of its own; each has its own price and seed, taken from the symbol.
class Market {
 public:
  Simulator& of(const std::string& symbol);
  // One tick of every symbol in `symbols` (made when missing); the simulators of every other
  // symbol are dropped, so the market holds only what its subscribers watch.
  std::map<std::string, std::vector<quillon::L2Message>> step(const std::set<std::string>& symbols, bool luld);
  std::size_t size() const noexcept { return sims_.size(); }

 private:
  std::map<std::string, Simulator> sims_;
};

}  // namespace fake_relay
