#include "common/poll.hpp"

#include <cerrno>
#include <poll.h>

namespace tarvick {

IoResult<PollReadiness> poll_with_cancel(int fd, short events, int cancel_fd) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(entries, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    return PollReadiness{entries[0].revents != 0, entries[1].revents != 0};
  }
}

}  // namespace tarvick
