#pragma once
// Failures as values: an operation returns a result or an error. An error
// carries its full text (the action prefixes of its causes included, as in
// "write config: open /x: permission denied") and the cause it wraps.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

/// An error with its text and the cause it wraps, if any.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// Wraps `cause` under a lower-case action prefix: "prefix: cause".
  static Error wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  /// The full text, causes included.
  const std::string& message() const { return message_; }
  /// The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

/// A value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace platform
