#include "common/fd.hpp"

#include <unistd.h>

namespace tarvick {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (old >= 0) ::close(old);
}

}  // namespace tarvick
