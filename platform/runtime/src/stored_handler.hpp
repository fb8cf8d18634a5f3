#pragma once
// A completion handler kept inline in the waiting coroutine's own frame, so parking a task costs no
// allocation. Only handlers of this layer's own waits land here, and those are small.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace rt::detail {

template <class... Args>
class StoredHandler {
 public:
  StoredHandler() = default;
  StoredHandler(const StoredHandler&) = delete;
  StoredHandler& operator=(const StoredHandler&) = delete;
  // A handler still stored here owns the coroutine frame this object lives in; it is left alone.
  ~StoredHandler() = default;

  template <class H>
  void store(H&& handler) {
    using D = std::decay_t<H>;
    static_assert(sizeof(D) <= kSpace && alignof(D) <= alignof(std::max_align_t),
                  "completion handler too large for inline storage");
    ::new (static_cast<void*>(space_)) D(std::forward<H>(handler));
    invoke_ = [](unsigned char* space, Args... args) {
      D* stored = std::launder(reinterpret_cast<D*>(space));
      D h(std::move(*stored));
      stored->~D();
      std::move(h)(std::move(args)...);
    };
  }

  bool has_value() const noexcept { return invoke_ != nullptr; }

  // Calls the handler once; the frame holding this object may be gone when it returns.
  void invoke(Args... args) {
    auto fn = std::exchange(invoke_, nullptr);
    fn(space_, std::move(args)...);
  }

 private:
  static constexpr std::size_t kSpace = 64;
  alignas(std::max_align_t) unsigned char space_[kSpace];
  void (*invoke_)(unsigned char*, Args...) = nullptr;
};

}  // namespace rt::detail
