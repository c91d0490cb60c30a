/*
 * Finds the worker's two pipe descriptors through environment variables and controls which
 * processes inherit them. Opening parses and checks both numbers, takes ownership, sets
 * close-on-exec, removes the variables and records the numbers for the fork handler. Exporting
 * reverses the flag and variable steps for a command that shall receive the channel. The recorded
 * numbers sit in file-level atomics because the fork handler takes no arguments.
 */
#include "sideband/environment.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"

namespace tarvick::sideband {

std::atomic<bool> is_original_process{true};

namespace {

// -1 means nothing is recorded. These are bare numbers for the fork handler; ownership stays with
// the UniqueFd objects.
std::atomic<int> recorded_read_fd{-1};
std::atomic<int> recorded_write_fd{-1};
std::once_flag registration;
// Kept beside the once flag so that later calls, which skip the registration, still report its
// failure.
int registration_result = 0;

/// An optional sign and at least one digit, nothing else, within 32 bits.
bool parse_i32(std::string_view text, int& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Refuses empty text and a lone sign.
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    // Testing after each digit keeps `value` far from overflow however long the text is.
    // 2147483648 must pass here because it is the magnitude of the smallest int: "-2147483648" is
    // accepted, while "2147483648" is refused by the range test after the sign is applied.
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

IoResult<int> read_env_descriptor(const char* name) {
  const char* value = std::getenv(name);
  // Text that is not valid UTF-8 is reported as missing, not as invalid.
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::unexpected(IoError(IoErrorKind::NotFound, std::string(name) + " is missing"));
  }
  int fd;
  if (!parse_i32(value, fd)) return std::unexpected(IoError(IoErrorKind::InvalidInput, std::string(name) + " is invalid"));
  return fd;
}

IoResult<WorkerSideband> open_from_environment() {
  auto read_fd = read_env_descriptor(kReadFdVariable);
  if (!read_fd) return std::unexpected(read_fd.error());
  auto write_fd = read_env_descriptor(kWriteFdVariable);
  if (!write_fd) return std::unexpected(write_fd.error());
  // Numbers 0 to 2 are the standard streams, and one number used twice would get two owners that
  // both close it. The test precedes the UniqueFd objects, so a refusal closes nothing.
  if (*read_fd == *write_fd || *read_fd < 3 || *write_fd < 3) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, "worker sideband requires two distinct descriptors above stderr"));
  }
  UniqueFd reader(*read_fd);
  UniqueFd writer(*write_fd);
  if (auto r = set_close_on_exec(reader.get(), true); !r) return std::unexpected(r.error());
  if (auto r = set_close_on_exec(writer.get(), true); !r) return std::unexpected(r.error());
  // The variables go only after both flags are set; an earlier failure leaves them in place.
  unsetenv(kReadFdVariable);
  unsetenv(kWriteFdVariable);
  auto sideband = WorkerSideband::from_descriptors(std::move(reader), std::move(writer));
  if (!sideband) return sideband;
  // The plain numbers are still at hand after the owners have moved into `sideband`.
  if (auto r = register_fork_cleanup(*read_fd, *write_fd); !r) return std::unexpected(r.error());
  return sideband;
}

IoResult<void> export_descriptors(const SidebandReader& reader, const SidebandWriter& writer,
                                  process::Command& command) {
  // Held until return, so no write_line call is midway through a line while the flags change.
  auto guard = writer.mutex().lock();
  if (guard.poisoned()) return std::unexpected(IoError(IoErrorKind::Other, "worker sideband writer lock poisoned"));
  if (auto r = set_close_on_exec(reader.fd(), false); !r) return r;
  if (auto r = set_close_on_exec(writer.fd(), false); !r) return r;
  command.env(kReadFdVariable, std::to_string(reader.fd()));
  command.env(kWriteFdVariable, std::to_string(writer.fd()));
  return {};
}

IoResult<void> register_fork_cleanup(int read_fd, int write_fd) {
  std::call_once(registration, [] { registration_result = pthread_atfork(nullptr, nullptr, close_in_fork_child); });
  // pthread_atfork returns its error number instead of setting errno.
  if (registration_result != 0) return std::unexpected(IoError::from_os(registration_result));
  recorded_read_fd.exchange(read_fd);
  recorded_write_fd.exchange(write_fd);
  return {};
}

// Swapping in -1 before closing means a number is closed once, even if the child forks again. Only
// the child's copies close; the parent's stay open.
void close_in_fork_child() {
  is_original_process.store(false);
  int fd = recorded_read_fd.exchange(-1);
  if (fd >= 0) close(fd);
  fd = recorded_write_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace tarvick::sideband
