#pragma once
// A client's timings replaced for the guard's life, through the client's own replace_timings;
// connections made meanwhile use them.
namespace quillon::testing {

template <class Timings, Timings (*Replace)(Timings)>
class ScopedTimings {
 public:
  explicit ScopedTimings(Timings t) : saved_(Replace(t)) {}
  ~ScopedTimings() { Replace(saved_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings saved_;
};

}  // namespace quillon::testing
