/*
 * Turns errno values into IoErrors: the number picks the kind, and the system's text followed by
 * the number becomes the message. The prefixed form and last_os_error both go through the
 * one-argument from_os, which is where the code is stored.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarvick {

namespace {

// On Linux EWOULDBLOCK is the same number as EAGAIN, so one case serves both.
IoErrorKind kind_of(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EINTR: return IoErrorKind::Interrupted;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  std::string out(text);
  out.append(" (os error ");
  out.append(std::to_string(error_number));
  out.push_back(')');
  return out;
}

IoError IoError::from_os(int error_number) {
  IoError error(kind_of(error_number), os_error_text(error_number));
  error.os_code_ = error_number;
  return error;
}

IoError IoError::from_os(int error_number, std::string_view what) {
  IoError error = from_os(error_number);
  // Only the front of the message changes; kind and code stay as the number gave them.
  error.message_.insert(0, std::string(what) + ": ");
  return error;
}

IoError IoError::last_os_error() { return from_os(errno); }

}  // namespace tarvick
