/*
 * Waits on the pipe and the wake descriptor together until the first wake, then switches for good
 * to draining a fixed byte budget without polling.
 */
#include "common/process/wakeable_pipe_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/poll.hpp"

namespace tarvick::process {

IoResult<std::size_t> WakeablePipeReader::read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  if (budget_set_) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, budget_));
    if (size == 0) return 0;
  } else {
    auto readiness = poll_with_cancel(pipe_.get(), POLLIN, wake_fd_);
    if (!readiness) return std::unexpected(readiness.error());
    if (readiness->cancelled) {
      int buffered = 0;
      // Measured once, at the wake: with 100 bytes buffered and reads of 64, the calls give 64, 36
      // and then 0, whatever is written later.
      if (::ioctl(pipe_.get(), FIONREAD, &buffered) < 0) return std::unexpected(IoError::last_os_error());
      budget_set_ = true;
      budget_ = static_cast<std::uint64_t>(std::max(buffered, 0));
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, budget_));
      if (size == 0) return 0;
    }
  }
  // While draining, size is within what was buffered, so this does not wait for a writer.
  ssize_t n = ::read(pipe_.get(), buffer, size);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  if (budget_set_) budget_ -= static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace tarvick::process
