#include "quillon/metrics.hpp"

#include <cmath>

namespace quillon {

namespace {

constexpr std::size_t kPressureLen = 20;
constexpr std::size_t kMinPressuresForZ = 5;
constexpr double kMinDeviation = 1e-9;
constexpr std::size_t kTickLen = 20;
constexpr double kTickThreshold = 0.00001;

std::int64_t side_total(std::span<const AggregatedLevel> levels) noexcept {
  std::uint64_t total = 0;  // wraps like the book's own totals
  for (const AggregatedLevel& level : levels) total += static_cast<std::uint64_t>(level.total_size);
  return static_cast<std::int64_t>(total);
}

std::int64_t wrapping(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }

}  // namespace

namespace metrics {

void push_window(Window<double>& window, double& sum, std::size_t max_len, double value) {
  window.push_back(value);
  sum = value + sum;
  if (window.size() > max_len) sum -= window.pop_front();
}

}  // namespace metrics

MetricsTracker::MetricsTracker() {
  // One slot beyond each length, since a value goes in before the oldest comes out.
  pressure_window.reserve(kPressureLen + 1);
  imbalance_window_5.reserve(6);
  imbalance_window_20.reserve(21);
  imbalance_window_100.reserve(101);
  tick_window.reserve(kTickLen + 1);
}

MetricsSnapshot MetricsTracker::update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                                       std::optional<double> best_bid) {
  const std::int64_t b = side_total(bids);
  const std::int64_t a = side_total(asks);

  MetricsSnapshot snap;
  snap.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;

  pressure_window.push_back(snap.pressure);
  if (pressure_window.size() > kPressureLen) pressure_window.pop_front();

  if (pressure_window.size() >= kMinPressuresForZ) {
    const std::size_t n = pressure_window.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += pressure_window[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_window[i] - mean;
      squares += d * d;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    // Written so that a deviation that is not a number also gives 0.0.
    snap.pressure_z = deviation > kMinDeviation ? (snap.pressure - mean) / deviation : 0.0;
  }

  const std::int64_t both = wrapping(static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(a));
  if (both > 0) {
    const std::int64_t diff = wrapping(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a));
    const double imbalance = static_cast<double>(diff) / static_cast<double>(both);
    metrics::push_window(imbalance_window_5, imbalance_sum_5, 5, imbalance);
    metrics::push_window(imbalance_window_20, imbalance_sum_20, 20, imbalance);
    metrics::push_window(imbalance_window_100, imbalance_sum_100, 100, imbalance);
  }

  if (best_bid) {
    if (last_best_bid) {
      std::int8_t move = 0;
      if (*best_bid > *last_best_bid + kTickThreshold) {
        move = 1;
      } else if (*last_best_bid + -kTickThreshold > *best_bid) {
        move = -1;
      }
      if (move != 0) {
        tick_window.push_back(move);
        if (tick_window.size() > kTickLen) tick_window.pop_front();
      }
    }
    last_best_bid = best_bid;
  }

  for (std::size_t i = 0; i < tick_window.size(); ++i) {
    if (tick_window[i] > 0) ++snap.upticks;
    if (tick_window[i] < 0) ++snap.downticks;
  }

  snap.cum5 = imbalance_sum_5;
  snap.cum20 = imbalance_sum_20;
  snap.cum100 = imbalance_sum_100;
  return snap;
}

}  // namespace quillon
