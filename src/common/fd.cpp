#include "common/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tarvick
