/*
 * Escalates from an optional signal to SIGKILL, and reaps only after the observer has reported the
 * exit, so the blocking reap is not entered for a child that outlives both waits.
 */
#include "common/process/stop.hpp"

#include <cerrno>
#include <csignal>

#include "common/io_error.hpp"
#include "common/process/reap.hpp"

namespace tarvick::process {

namespace {

/// 0, or the errno of a SIGKILL that reached nothing.
int send_kill(pid_t pid, KillScope scope) {
  // A failed group kill, as when the child leads no group, falls through to the child alone, whose
  // errno is the one reported.
  if (scope == KillScope::Group && ::kill(-pid, SIGKILL) == 0) return 0;
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

}  // namespace

Result<Stopped> stop_child(pid_t pid, ChildExitObserver& observer, const StopSteps& steps) {
  Stopped stopped;
  if (steps.ask_signal != 0) (void)::kill(pid, steps.ask_signal);
  auto exited = observer.wait_result(steps.grace);
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) {
    if (int error = send_kill(pid, steps.kill_scope); error != 0) return fail(os_error_text(error));
    stopped.killed = true;
    exited = observer.wait_result(steps.kill_wait);
    if (!exited) return std::unexpected(exited.error());
    // Here killed is true and wait_status stays empty.
    if (!*exited) return stopped;
  }
  auto status = steps.kill_group_before_reap ? kill_group_and_reap(pid) : reap(pid);
  if (!status) return std::unexpected(status.error());
  stopped.wait_status = *status;
  return stopped;
}

}  // namespace tarvick::process
