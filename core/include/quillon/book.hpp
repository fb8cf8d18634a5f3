#pragma once
// Order book records and the book itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// One change of one row of the order book, as a feed reports it.
struct DepthUpdate {
  std::int32_t position = 0;
  DepthOperation operation = DepthOperation::Update;
  BookSide side = BookSide::Ask;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

// Source-value mappings shared by every producer, so relay and broker rows agree.
// 0 -> Insert, 2 -> Delete, anything else -> Update.
DepthOperation depth_operation_from_source(std::int64_t value) noexcept;
// Only the exact text "bid" is the bid side; anything unrecognised goes to the ask side.
BookSide book_side_from_relay(std::string_view side) noexcept;
// TWS side 1 is the bid side; any other value the ask side.
BookSide book_side_from_broker(std::int64_t side) noexcept;

}  // namespace quillon

// (L2Book, BookEntry and AggregatedLevel follow below.)
