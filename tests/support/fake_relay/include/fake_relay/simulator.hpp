#pragma once
// A moving Level II feed for one symbol, for the demo and for manual testing: a book of several
// exchanges on each side that drifts and reshuffles, trades with the day's volume and VWAP,
// company information, depth-status texts and a LULD band around the price. It produces relay
// messages; the caller numbers them and picks the carrier, so any relay can serve the same feed.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillon/l2_types.hpp"

namespace fake_relay {

class Simulator {
 public:
  explicit Simulator(std::string symbol, std::uint32_t seed = 1, double start_price = 3.25, int rows = 10);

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

  std::string symbol_;
  std::mt19937 rng_;
  double mid_;
  int rows_;
  std::vector<Row> bids_, asks_;
  double volume_ = 0;
  double notional_ = 0;
  double band_center_ = 0;
  std::uint64_t steps_ = 0;
  std::string status_;
};

}  // namespace fake_relay
