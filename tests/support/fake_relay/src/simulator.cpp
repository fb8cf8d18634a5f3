#include "fake_relay/simulator.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

namespace fake_relay {
namespace {

using quillon::L2Message;
constexpr std::array<const char*, 6> kExchanges = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};
constexpr double kTick = 0.01;

double round_cents(double p) { return std::round(p * 100.0) / 100.0; }

}  // namespace

Simulator::Simulator(std::string symbol, std::uint32_t seed, double start_price, int levels)
    : symbol_(std::move(symbol)), rng_(seed), mid_(start_price), levels_(std::max(1, levels)) {
  for (int level = 0; level < levels_; ++level)
    for (int n = uniform(1, 3); n > 0; --n) level_of_.push_back(level);
  rows_ = static_cast<int>(level_of_.size());
  // Far enough above zero that the deepest bid keeps a positive price.
  mid_ = std::max(mid_, kTick * (levels_ + 2));
  rebuild_rows();
  band_center_ = mid_;
}

int Simulator::uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

std::string Simulator::free_exchange(const std::vector<Row>& side, int position) {
  const int level = level_of_[static_cast<std::size_t>(position)];
  std::vector<std::string> free;
  for (const char* e : kExchanges) {
    bool taken = false;
    for (int i = 0; i < rows_; ++i)
      if (i != position && level_of_[static_cast<std::size_t>(i)] == level && side[static_cast<std::size_t>(i)].exchange == e)
        taken = true;
    if (!taken) free.emplace_back(e);
  }
  return free[static_cast<std::size_t>(uniform(0, static_cast<int>(free.size()) - 1))];
}

void Simulator::rebuild_rows() {
  // Every row of a level sits at the level's price, a cent further from the mid per level; the
  // exchanges and sizes stay with their rows when the price moves.
  bids_.resize(static_cast<std::size_t>(rows_));
  asks_.resize(static_cast<std::size_t>(rows_));
  for (int i = 0; i < rows_; ++i) {
    const double offset = kTick * (1 + level_of_[static_cast<std::size_t>(i)]);
    auto& b = bids_[static_cast<std::size_t>(i)];
    auto& a = asks_[static_cast<std::size_t>(i)];
    b.price = round_cents(mid_ - offset);
    a.price = round_cents(mid_ + offset);
    if (b.size == 0) b.size = 100 * uniform(1, 50);
    if (a.size == 0) a.size = 100 * uniform(1, 50);
    if (b.exchange.empty()) b.exchange = free_exchange(bids_, i);
    if (a.exchange.empty()) a.exchange = free_exchange(asks_, i);
  }
}

L2Message Simulator::depth_of(bool bid, int position, std::int32_t operation) const {
  const Row& r = (bid ? bids_ : asks_)[static_cast<std::size_t>(position)];
  return L2Message{L2Message::Depth{symbol_, position, operation, bid ? "bid" : "ask", r.price, r.size, r.exchange}};
}

std::string Simulator::now_text() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &utc);
  return text;
}

std::vector<L2Message> Simulator::opening() {
  std::vector<L2Message> out;
  out.push_back(
      L2Message{L2Message::ContractInfo{symbol_, symbol_ + " Simulated Holdings Inc", "Technology", "Computers"}});
  L2Message::Snapshot snap{symbol_, {}, {}};
  for (int i = 0; i < rows_; ++i) {
    const Row& b = bids_[static_cast<std::size_t>(i)];
    const Row& a = asks_[static_cast<std::size_t>(i)];
    snap.bids.push_back(quillon::SnapshotEntry{i, "bid", b.price, b.size, b.exchange});
    snap.asks.push_back(quillon::SnapshotEntry{i, "ask", a.price, a.size, a.exchange});
  }
  out.push_back(L2Message{std::move(snap)});
  out.push_back(L2Message{L2Message::DepthStatus{symbol_, status_}});
  return out;
}

L2Message Simulator::luld_band() const {
  return L2Message{
      L2Message::Luld{symbol_, round_cents(band_center_ * 1.10), round_cents(band_center_ * 0.90), std::nullopt}};
}

std::vector<L2Message> Simulator::step(bool luld) {
  std::vector<L2Message> out;
  ++steps_;
  if (uniform(0, 19) == 0) {
    // The price moves a cent: every row is repriced.
    mid_ = std::max(kTick * (levels_ + 2), round_cents(mid_ + (uniform(0, 1) ? kTick : -kTick)));
    rebuild_rows();
    for (int i = 0; i < rows_; ++i) {
      out.push_back(depth_of(true, i, 1));
      out.push_back(depth_of(false, i, 1));
    }
  } else {
    for (int n = uniform(1, 4); n > 0; --n) {
      const bool bid = uniform(0, 1) == 1;
      const int pos = uniform(0, rows_ - 1);
      Row& r = (bid ? bids_ : asks_)[static_cast<std::size_t>(pos)];
      if (uniform(0, 9) == 0) {
        // Another exchange takes the row over: a delete, then an insert.
        out.push_back(depth_of(bid, pos, 2));
        r.exchange = free_exchange(bid ? bids_ : asks_, pos);
        r.size = 100 * uniform(1, 50);
        out.push_back(depth_of(bid, pos, 0));
      } else {
        r.size = std::max<std::int64_t>(100, r.size + 100 * uniform(-5, 5));
        out.push_back(depth_of(bid, pos, 1));
      }
    }
  }
  if (uniform(0, 2) == 0) {
    const bool at_ask = uniform(0, 1) == 1;
    const Row& r = (at_ask ? asks_ : bids_).front();
    const std::int64_t size = 100 * uniform(1, 20);
    out.push_back(L2Message{L2Message::Trade{symbol_, now_text(), r.price, size, r.exchange}});
    volume_ += static_cast<double>(size);
    notional_ += r.price * static_cast<double>(size);
    out.push_back(L2Message{L2Message::RtVolume{symbol_, volume_, notional_ / volume_}});
  }
  if (steps_ % 150 == 0) {
    status_ = status_.empty() ? "Depth data delayed: simulated feed" : "";
    out.push_back(L2Message{L2Message::DepthStatus{symbol_, status_}});
  }
  if (luld && std::abs(mid_ - band_center_) > band_center_ * 0.02) {
    band_center_ = mid_;
    out.push_back(luld_band());
  }
  return out;
}

Simulator& Market::of(const std::string& symbol) {
  auto it = sims_.find(symbol);
  if (it != sims_.end()) return it->second;
  // FNV-1a of the symbol: the same symbol plays the same feed in every run.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : symbol) hash = (hash ^ c) * 16777619u;
  const double price = 2.0 + static_cast<double>(hash % 9800) / 100.0;
  return sims_.try_emplace(symbol, symbol, hash, price).first->second;
}

std::map<std::string, std::vector<L2Message>> Market::step(const std::set<std::string>& symbols, bool luld) {
  std::erase_if(sims_, [&](const auto& entry) { return !symbols.contains(entry.first); });
  std::map<std::string, std::vector<L2Message>> ticks;
  for (const auto& symbol : symbols) ticks[symbol] = of(symbol).step(luld);
  return ticks;
}

}  // namespace fake_relay
