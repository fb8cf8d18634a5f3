#pragma once

namespace quillon {

// The current limit-up / limit-down band of the symbol.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
};

}  // namespace quillon
