#pragma once
// What a bad path does to datagrams, decided ahead of the sockets: a seeded schedule that, given
// when a datagram arrived and which way it goes, says whether it is lost and when each copy of it
// is delivered. The proxy only carries out these decisions, so the schedule can be tested with a
// clock the test drives.
//
// Every datagram takes the same fixed number of draws from its direction's generator, whatever the
// faults are: the fate of the n-th datagram each way depends only on the seed, the faults and n,
// and raising a rate only adds to what the lower rate did.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace fault_proxy {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// A small generator with a fixed definition, so that a seed replays alike on every standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, 1).
  double uniform();

 private:
  std::uint64_t state_;
};

struct UdpFaults {
  double loss = 0;                 // chance that one datagram is lost on its own
  double burst_rate = 0;           // chance that a burst of losses starts at a datagram...
  std::uint32_t burst_length = 0;  // ...dropping this many datagrams, that one included
  double reorder_rate = 0;         // chance that a datagram is held back...
  Duration reorder_window{};       // ...by up to this long, so that later ones overtake it
  Duration delay{};                // added one-way delay
  Duration jitter{};               // the delay varies uniformly within plus or minus this
  double duplicate = 0;            // chance that a datagram is delivered twice
};

enum class Direction { ToServer = 0, ToClient = 1 };

enum class Fate { Delivered, Lost, BurstLost, Dead };

struct Decision {
  Fate fate = Fate::Delivered;
  int copies = 0;  // 1, or 2 when duplicated; 0 when dropped
  std::array<TimePoint, 2> at{};
  bool reordered = false;
};

struct Counts {
  std::uint64_t received = 0;
  std::uint64_t delivered = 0;   // copies handed on, duplicates included
  std::uint64_t lost = 0;        // single losses
  std::uint64_t burst_lost = 0;  // losses inside a burst
  std::uint64_t dead = 0;        // dropped while the path was dead (on arrival or in flight)
  std::uint64_t overflow = 0;    // dropped because the proxy's queue was full
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t dropped() const { return lost + burst_lost + dead + overflow; }
};

class UdpFaultSchedule {
 public:
  UdpFaultSchedule(std::uint64_t seed, UdpFaults faults);

  void set_faults(const UdpFaults& faults) { faults_ = faults; }
  const UdpFaults& faults() const { return faults_; }

  // Everything is dropped from `from`, until `until` when given (the path then comes back).
  void kill(TimePoint from, std::optional<TimePoint> until);
  void revive() { dead_from_.reset(); }
  bool dead_at(TimePoint t) const;

  Decision on_datagram(Direction direction, TimePoint arrival);
  // A copy that was due while the path was dead, or that found the queue full.
  void count_dead_in_flight(Direction direction) { ++counts_[index(direction)].dead; }
  void count_overflow(Direction direction) { ++counts_[index(direction)].overflow; }
  void count_delivered(Direction direction) { ++counts_[index(direction)].delivered; }

  const Counts& counts(Direction direction) const { return counts_[index(direction)]; }

 private:
  static std::size_t index(Direction d) { return static_cast<std::size_t>(d); }

  UdpFaults faults_;
  std::array<Rng, 2> rng_;
  std::array<std::uint32_t, 2> burst_left_{};
  std::array<Counts, 2> counts_{};
  std::optional<TimePoint> dead_from_;
  std::optional<TimePoint> dead_until_;
};

}  // namespace fault_proxy
