#include "fault_proxy/udp_faults.hpp"

#include <algorithm>

namespace fault_proxy {

// splitmix64: tiny, fixed, and good enough to drive a test's faults.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

UdpFaultSchedule::UdpFaultSchedule(std::uint64_t seed, UdpFaults faults)
    : faults_(faults), rng_{Rng(seed ^ 0x5EEDu), Rng(seed ^ 0xC11E47u)} {}

void UdpFaultSchedule::kill(TimePoint from, std::optional<TimePoint> until) {
  dead_from_ = from;
  dead_until_ = until;
}

bool UdpFaultSchedule::dead_at(TimePoint t) const {
  if (!dead_from_ || t < *dead_from_) return false;
  return !dead_until_ || t < *dead_until_;
}

Decision UdpFaultSchedule::on_datagram(Direction direction, TimePoint arrival) {
  const std::size_t i = index(direction);
  Counts& counts = counts_[i];
  Rng& rng = rng_[i];
  ++counts.received;

  // Always the same draws, in the same order, whatever happens to this datagram.
  const double loss_draw = rng.uniform();
  const double burst_draw = rng.uniform();
  const double reorder_draw = rng.uniform();
  const double hold_draw = rng.uniform();
  const double jitter_draw = rng.uniform();
  const double duplicate_draw = rng.uniform();
  const double copy_jitter_draw = rng.uniform();

  // A burst runs on through a dead spell, so what follows the spell is what it would have been.
  bool in_burst = false;
  if (burst_left_[i] == 0 && faults_.burst_length > 0 && burst_draw < faults_.burst_rate)
    burst_left_[i] = faults_.burst_length;
  if (burst_left_[i] > 0) {
    --burst_left_[i];
    in_burst = true;
  }
  Decision d;
  if (dead_at(arrival)) {
    d.fate = Fate::Dead;
    ++counts.dead;
    return d;
  }
  if (in_burst) {
    d.fate = Fate::BurstLost;
    ++counts.burst_lost;
    return d;
  }
  if (loss_draw < faults_.loss) {
    d.fate = Fate::Lost;
    ++counts.lost;
    return d;
  }

  auto delay_for = [&](double draw) {
    Duration delay = faults_.delay;
    if (faults_.jitter > Duration::zero()) {
      const double spread = (2.0 * draw - 1.0) * static_cast<double>(faults_.jitter.count());
      delay += Duration(static_cast<Duration::rep>(spread));
    }
    return std::max(delay, Duration::zero());
  };
  Duration delay = delay_for(jitter_draw);
  if (faults_.reorder_window > Duration::zero() && reorder_draw < faults_.reorder_rate) {
    // At least 1 tick, so that a datagram held back is really behind the ones right after it.
    const auto hold = static_cast<Duration::rep>(hold_draw * static_cast<double>(faults_.reorder_window.count()));
    delay += Duration(std::max<Duration::rep>(hold, 1));
    d.reordered = true;
    ++counts.reordered;
  }
  d.fate = Fate::Delivered;
  d.copies = 1;
  d.at[0] = arrival + delay;
  if (duplicate_draw < faults_.duplicate) {
    d.copies = 2;
    d.at[1] = arrival + delay_for(copy_jitter_draw);
    ++counts.duplicated;
  }
  return d;
}

}  // namespace fault_proxy
