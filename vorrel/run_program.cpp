/*
 * Starts a child with both outputs piped, empties the pipes into strings, then reaps the child.
 * Draining comes before waitpid, since a child blocked on a full pipe would never exit.
 */
#include "vorrel/run_program.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/process/command.hpp"

namespace tarvick::vorrel {
namespace {

// Reads both pipes until both reach end of file.
IoResult<void> drain(const UniqueFd& out, const UniqueFd& err, ProgramOutput& result) {
  // Both pipes are polled together: reading one to its end first could stall a child that is
  // filling the other.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors and clears their revents, so a finished pipe drops
        // out; a read error other than EINTR counts as end of file too.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return {};
}

}  // namespace

IoResult<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& arguments) {
  process::Command command(program);
  for (const auto& argument : arguments) command.arg(argument);
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto child = process::spawn(command);
  if (!child) return std::unexpected(child.error());

  ProgramOutput result;
  auto drained = drain(child->stdout_pipe, child->stderr_pipe, result);
  int status = 0;
  // The child is reaped before a drain error is returned, so that it leaves no zombie; a signal
  // only restarts the wait.
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  if (!drained) return std::unexpected(drained.error());
  result.wait_status = status;
  return result;
}

}  // namespace tarvick::vorrel
