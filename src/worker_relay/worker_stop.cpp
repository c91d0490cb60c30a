/*
 * Signals, kills and reaps the worker, and turns its wait status into the event that reports its
 * end. Both reaping functions use up that status, so only one of them can obtain it for a given
 * worker. Failures are returned as text beside the status, and a forced stop can yield both.
 */
#include "worker_relay/worker_stop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/process/wait_status.hpp"

namespace tarvick::worker_relay {

namespace {

/// waitpid, repeated when interrupted.
pid_t wait_for(pid_t worker, int* status, int options) {
  pid_t rc;
  do {
    rc = waitpid(worker, status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

// Returns 0 or an errno value. The group is tried first; ESRCH or EPERM there falls back to the
// worker alone, while another error is returned at once.
int signal_worker(pid_t worker, int signal) {
  if (kill(-worker, signal) == 0) return 0;
  if (errno != ESRCH && errno != EPERM) return errno;
  return kill(worker, signal) == 0 ? 0 : errno;
}

void kill_worker_group(pid_t worker) {
  // The group's number stays reserved while any member lives, so this never
  // reaches another process once the worker itself is reaped.
  kill(-worker, SIGKILL);
}

StopOutcome stop_direct_worker(pid_t worker, std::string_view leading) {
  std::vector<std::string> errors;
  if (!leading.empty()) errors.emplace_back(leading);
  StopOutcome outcome;
  int status = 0;
  // A worker that has already ended is reaped here and gets no signal.
  pid_t rc = wait_for(worker, &status, WNOHANG);
  if (rc == worker) {
    outcome.wait_status = status;
  } else {
    if (rc < 0) {
      errors.push_back("failed to read direct worker status: " + os_error_text(errno));
    } else if (int error = signal_worker(worker, SIGKILL); error != 0 && error != ESRCH) {
      errors.push_back("failed to stop the direct worker: " + os_error_text(error));
    }
    // Blocks until the worker ends, and is tried even when a step above failed, so that a status
    // may still be recovered.
    if (wait_for(worker, &status, 0) == worker) {
      outcome.wait_status = status;
    } else {
      errors.push_back("failed to reap the direct worker: " + os_error_text(errno));
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const std::string& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    outcome.error = std::move(joined);
  }
  return outcome;
}

StopOutcome reap_exited_worker(pid_t worker) {
  StopOutcome outcome;
  int status = 0;
  if (wait_for(worker, &status, 0) == worker) {
    outcome.wait_status = status;
  } else {
    outcome.error = "failed to reap the direct worker: " + os_error_text(errno);
  }
  return outcome;
}

// On Linux a raw status of 256 means exit code 1, and 9 means death by signal 9.
protocol::RelayEvent exit_event(int wait_status) {
  const process::DecodedWaitStatus ended = process::decode_wait_status(wait_status);
  if (ended.exited) return protocol::WorkerExited{ended.exit_code};
  if (!ended.signaled) return protocol::Fatal{"worker exited without an exit code or signal"};
  return protocol::WorkerSignaled{ended.signal};
}

// The first error is stored unchanged and later ones are added to it; an empty `next` changes
// nothing.
void append_error(std::optional<std::string>& accumulated, const std::optional<std::string>& next) {
  if (!next) return;
  accumulated = accumulated ? Error(std::move(*accumulated)).additionally(*next).message() : *next;
}

}  // namespace tarvick::worker_relay
