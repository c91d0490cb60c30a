/*
 * Blocks in poll without a timeout, on local copies of both entries, and turns the first report
 * into the result; a signal only restarts the wait.
 */
#include "common/process/input_closure.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::process {

Result<InputWaitEnd> wait_for_input_closure(pollfd watched, pollfd completion, UniqueFd to_close) {
  UniqueFd closed_on_return = std::move(to_close);
  pollfd entries[2] = {watched, completion};
  for (;;) {
    entries[0].revents = 0;
    entries[1].revents = 0;
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("failed to wait for MCP input closure: {}", os_error_text(errno)));
    }
    // Any bit counts: poll sets POLLHUP, POLLERR and POLLNVAL even when `events` did not ask for
    // them.
    if (entries[0].revents != 0) return InputWaitEnd::InputClosed;
    if (entries[1].revents != 0) return InputWaitEnd::Completed;
  }
}

}  // namespace tarvick::process
