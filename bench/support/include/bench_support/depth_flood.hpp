#pragma once
// The fake gateway's flood for the broker benchmarks, encoded once and replayed each round.
#include <cstdint>
#include <string>
#include <vector>

#include "fake_tws/gateway.hpp"

namespace quillon::bench {

// Updates across ten levels a side, with and without a market maker, as smart depth sends them.
inline std::vector<std::uint8_t> depth_flood(const fake_tws::Gateway& gw, std::int32_t req, std::int64_t rows) {
  static const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  std::vector<std::uint8_t> bytes;
  for (std::int64_t i = 0; i < rows; ++i) {
    const int position = static_cast<int>(i % 10);
    const int side = static_cast<int>((i / 10) % 2);
    const double price = side == 1 ? 99.99 - 0.01 * position : 100.01 + 0.01 * position;
    const std::string size = std::to_string(100 * (1 + i % 37));
    const fake_tws::Fields frame = i % 4 == 0 ? gw.depth_row(req, position, 1, side, price, size)
                                              : gw.depth_row_mm(req, position, venues[i % 5], 1, side, price, size, true);
    const std::vector<std::uint8_t> one = fake_tws::Gateway::encode(frame);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

}  // namespace quillon::bench
