/*
 * Blocks until the worker has ended, then tells the supervisor in one control message. The wait
 * leaves the worker a zombie, so its status and process number stay available to the code that
 * reaps it afterwards. The message carries no text when the exit was seen, else the reason it
 * could not be observed.
 */
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "common/io_error.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {

namespace {

/// Observes the worker's exit without reaping it: stops and continues are
/// consumed and waited past. The error text, or nothing.
std::optional<std::string> observe_exit(pid_t worker) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the status in place; without it this call would reap the worker, and a later
    // waitpid for it would fail with ECHILD.
    if (waitid(P_PID, static_cast<id_t>(worker), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return "failed to observe worker exit: " + os_error_text(errno);
    }
    if (info.si_pid != worker) {
      return "waitid returned process " + std::to_string(info.si_pid) + " while waiting for worker " +
             std::to_string(worker);
    }
    switch (info.si_code) {
      case CLD_EXITED:
      case CLD_KILLED:
      case CLD_DUMPED:
        return std::nullopt;
      case CLD_STOPPED:
      case CLD_CONTINUED: {
        for (;;) {
          siginfo_t consumed{};
          // Without WNOWAIT the notification is used up, and without WEXITED an exit is not reaped
          // here. WNOHANG keeps the call from blocking.
          if (waitid(P_PID, static_cast<id_t>(worker), &consumed, WNOHANG | WSTOPPED | WCONTINUED) != 0) {
            if (errno == EINTR) break;
            return "failed to consume worker status notification: " + os_error_text(errno);
          }
          // Zero means that no notification was waiting.
          if (consumed.si_pid == 0) break;
          if (consumed.si_pid != worker) {
            return "failed to consume worker status notification: waitid returned process " +
                   std::to_string(consumed.si_pid) + " while consuming a notification for worker " +
                   std::to_string(worker);
          }
          if (consumed.si_code != CLD_STOPPED && consumed.si_code != CLD_CONTINUED) {
            return "failed to consume worker status notification: waitid consumed unexpected worker status code " +
                   std::to_string(consumed.si_code);
          }
          break;
        }
        continue;
      }
      default:
        return "waitid returned unexpected worker status code " + std::to_string(info.si_code);
    }
  }
}

}  // namespace

void watch_worker_exit(ControlSender control, pid_t worker) {
  control.send(control::WorkerExit{observe_exit(worker)});
}

}  // namespace tarvick::worker_relay
