#pragma once
// The seed of a fault test, and what a test needs to watch memory while a path is slow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer run-time (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quillon::testing {

// QUILLON_FAULT_SEED when set, else a fresh one; printed either way, so that a failing run can be
// replayed with the same faults.
inline std::uint64_t fault_seed() {
  std::uint64_t seed = 0;
  if (const char* env = std::getenv("QUILLON_FAULT_SEED"); env && *env) {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    std::random_device rd;
    seed = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }
  std::printf("fault seed: %llu (QUILLON_FAULT_SEED=%llu replays it)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

// Bytes of heap in use by the whole process right now.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quillon::testing
