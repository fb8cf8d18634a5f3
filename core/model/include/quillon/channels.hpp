#pragma once
// The bounds of the channels a feed session runs on. The relay clients and the broker subscriptions
// feed channels of the same bounds, so the pumps see the same back-pressure whichever source runs.
// A full channel makes its sender wait and nothing is dropped: a bound only says how far a source may
// run ahead of its pump.
#include <cstddef>

namespace quillon {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;  // RT Volume and VWAP
inline constexpr std::size_t kCompanyCapacity = 4;
inline constexpr std::size_t kDepthStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;
inline constexpr std::size_t kControlCapacity = 16;  // commands to the relay client

}  // namespace quillon
