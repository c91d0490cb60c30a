#include "common/process/wait_status.hpp"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace tarvick::process {

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(signal);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                       : fmt::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {}", wait_status);
}

bool wait_status_success(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace tarvick::process
