#pragma once
// Errors are values: a readable message and an optional chain of causes. What users see is the
// outermost message alone (`message()`); `full()` joins the chain for logs that want the detail.
// The platform libraries and the core share these two types; each names them in its own namespace.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace err {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // Wraps this error as the cause of a new, outer message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  // "outer: inner: innermost"
  std::string full() const {
    std::string s = message_;
    for (const Error* c = cause(); c; c = c->cause()) s += ": " + c->message();
    return s;
  }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace err
