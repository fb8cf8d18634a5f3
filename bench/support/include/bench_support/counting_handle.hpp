#pragma once
// The page is not there in the application benchmarks: what is emitted is counted and dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace quillon::bench {

class CountingHandle : public quillon_gui::AppHandle {
 public:
  quillon::Status emit(std::string_view, std::string) override {
    emitted.fetch_add(1, std::memory_order_relaxed);
    return quillon::ok_status();
  }
  std::shared_ptr<quillon_gui::Window> get_window(std::string_view) override { return nullptr; }
  std::atomic<std::uint64_t> emitted{0};
};

}  // namespace quillon::bench
