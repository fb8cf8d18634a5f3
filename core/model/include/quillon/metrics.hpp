#pragma once
// Order-flow statistics: the rolling windows behind the statistics bar, one step per emitted refresh.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillon/book.hpp"

namespace quillon {

namespace metrics {

// A double-ended queue over one ring buffer. `reserve` fixes room up front so that a window that
// appends one value past its length and then drops the oldest never allocates.
template <class T>
class Window {
 public:
  Window() = default;
  Window(const Window&) = default;
  Window& operator=(const Window&) = default;
  Window(Window&& other) noexcept
      : ring_(std::move(other.ring_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {
    other.ring_.clear();
  }
  Window& operator=(Window&& other) noexcept {
    ring_ = std::move(other.ring_);
    other.ring_.clear();
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  void reserve(std::size_t capacity) {
    if (capacity > ring_.size()) regrow(capacity);
  }
  void push_back(T value) {
    if (size_ == ring_.size()) regrow(ring_.empty() ? 4 : ring_.size() * 2);
    ring_[(head_ + size_) % ring_.size()] = value;
    ++size_;
  }
  // Precondition: not empty.
  T pop_front() noexcept {
    T value = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return value;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return ring_.size(); }
  // Oldest first.
  const T& operator[](std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }

 private:
  void regrow(std::size_t capacity) {
    std::vector<T> grown(capacity);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = (*this)[i];
    ring_ = std::move(grown);
    head_ = 0;
  }

  std::vector<T> ring_;  // every slot is storage; the live values run from head_ for size_ slots
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Appends `value` and adds it to `sum`; when the window is then longer than `max_len`, drops the
// oldest value and subtracts it. The sum is never recomputed from the window.
void push_window(Window<double>& window, double& sum, std::size_t max_len, double value);

}  // namespace metrics

// The statistics of one refresh.
struct MetricsSnapshot {
  double pressure = 1.0;
  std::optional<double> pressure_z;  // absent until five pressures are known
  double cum5 = 0.0;
  double cum20 = 0.0;
  double cum100 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

// The rolling state of one session. No locking of its own: the application keeps it behind a mutex.
struct MetricsTracker {
  MetricsTracker();

  // One step at a refresh that emits a depth view: the levels kept for display and the best bid of
  // the whole book.
  MetricsSnapshot update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                         std::optional<double> best_bid);

  std::optional<double> last_best_bid;
  metrics::Window<double> pressure_window;
  metrics::Window<double> imbalance_window_5;
  metrics::Window<double> imbalance_window_20;
  metrics::Window<double> imbalance_window_100;
  metrics::Window<std::int8_t> tick_window;
  double imbalance_sum_5 = 0.0;
  double imbalance_sum_20 = 0.0;
  double imbalance_sum_100 = 0.0;
};

}  // namespace quillon
