#pragma once
// A value that any thread reads and that may be swapped whole, such as a client's timings, which
// every new connection takes a copy of and which tests put short ones in the place of.
#include <mutex>
#include <utility>

namespace quillon {

template <class T>
class SharedValue {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Puts `t` in the place of the value and returns the one it replaces.
  T replace(T t) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(t));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace quillon
