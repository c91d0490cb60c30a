/*
 * Wraps descriptor system calls and turns errno into an IoError right after the failing call. The
 * two writers differ in how they meet a full descriptor: one stops and tells how far it got, the
 * other polls and goes on.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvick {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (old >= 0) ::close(old);
}

IoResult<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

IoResult<bool> is_pipe_or_socket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(IoError::last_os_error());
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

IoResult<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::size_t write_available(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of zero ends the loop as well, which keeps it from spinning.
      break;
    }
  }
  return done;
}

IoResult<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd entry{fd, POLLOUT, 0};
        // An interrupted poll needs no handling: the next write answers EAGAIN again if there is
        // still no room.
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarvick
