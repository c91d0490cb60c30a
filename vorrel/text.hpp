#pragma once
/// UTF-8 decoding with the position of the first fault, and the lossy form
/// that replaces invalid input by U+FFFD. R strings reach native code through
/// these.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvick::vorrel::text {

/// Where decoding stopped: bytes before `valid_up_to` are valid; `error_len`
/// is the length of the invalid sequence, absent when the input ends inside
/// a sequence that could still be completed.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  /// "invalid utf-8 sequence of {} bytes from index {}" or
  /// "incomplete utf-8 byte sequence from index {}".
  std::string describe() const;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

/// The first fault of `bytes`, or nothing when all of it is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

/// A copy of `bytes` with every invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace tarvick::vorrel::text
