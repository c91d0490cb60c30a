/*
 * Both functions end in the same blocking waitpid loop, and the group kill's own result is
 * dropped, so the reap alone decides success.
 */
#include "common/process/reap.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "common/io_error.hpp"

namespace tarvick::process {

Result<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<int> kill_group_and_reap(pid_t leader) {
  ::kill(-leader, SIGKILL);
  return reap(leader);
}

}  // namespace tarvick::process
