#pragma once
/// Stopping and reaping the relay's worker, and how its end is reported.

#include <sys/types.h>

#include <optional>
#include <string>

#include "protocol/messages.hpp"

namespace tarvick::worker_relay {

/// How the worker ended, once reaped.
struct StopOutcome {
  std::optional<int> wait_status;  ///< none when reaping failed
  std::optional<std::string> error;
};

/// Takes the worker's status if it has exited, else kills it and its process
/// group with SIGKILL, then reaps it. The error joins `leading` (when not
/// empty) and what failed, with "; ".
StopOutcome stop_direct_worker(pid_t worker, std::string_view leading);

/// Sends `signal` to the worker's process group (the worker leads it), or to
/// the worker alone when it has left its group. 0 or the errno.
int signal_worker(pid_t worker, int signal);

/// Kills whatever is left of the worker's process group once the worker is
/// reaped: children it started that did not leave its group.
void kill_worker_group(pid_t worker);

/// Reaps a worker known to have exited.
StopOutcome reap_exited_worker(pid_t worker);

/// The event for a raw wait status: `worker_exited`, `worker_signaled`, or a
/// `fatal` for a status that is neither.
protocol::RelayEvent exit_event(int wait_status);

/// Adds `next` to the accumulated error: the first one as it is, later ones
/// as "; additionally {}".
void append_error(std::optional<std::string>& accumulated, const std::optional<std::string>& next);

}  // namespace tarvick::worker_relay
