#pragma once
/// The one error type of the program: a human-readable message that names the
/// failed action and its cause. Secondary failures are appended to it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarvick {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  /// Appends a secondary failure: "{this}; additionally {other}".
  Error& additionally(std::string_view other);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

/// What every fallible operation returns.
template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for the failure branch of a `Result`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace tarvick
