#pragma once
/// I/O errors: a kind that callers act on (interrupted, would block, end of
/// stream...) and a text. Operating-system errors read as the system's
/// description followed by " (os error N)", e.g.
/// "No such file or directory (os error 2)".

#include <expected>
#include <string>
#include <string_view>

namespace tarvick {

enum class IoErrorKind {
  Other,
  NotFound,
  Interrupted,
  WouldBlock,
  BrokenPipe,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  WriteZero,
  TimedOut,
  NotConnected,
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  /// An error from the operating system, by errno value; the kind follows
  /// from the number (EINTR is Interrupted, EPIPE BrokenPipe, ...).
  static IoError from_os(int error_number);
  /// The same, after what was being done: "{what}: {strerror} (os error n)".
  static IoError from_os(int error_number, std::string_view what);
  /// The error of the last failed system call (reads errno).
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  /// The errno value when this came from the operating system, else 0.
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

 private:
  IoErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
};

template <class T>
using IoResult = std::expected<T, IoError>;

/// The display text of an operating-system error number:
/// "{strerror} (os error {n})".
std::string os_error_text(int error_number);

}  // namespace tarvick
