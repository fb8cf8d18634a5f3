#include "quillon/book.hpp"

namespace quillon {

DepthOperation depth_operation_from_source(std::int64_t value) noexcept {
  switch (value) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

BookSide book_side_from_relay(std::string_view side) noexcept { return side == "bid" ? BookSide::Bid : BookSide::Ask; }

BookSide book_side_from_broker(std::int64_t side) noexcept { return side == 1 ? BookSide::Bid : BookSide::Ask; }

}  // namespace quillon
