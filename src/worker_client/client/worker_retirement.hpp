#pragma once
/// The ordered retirement of a worker behind its relay: the relay asked to
/// shut its worker down (and its report that it began), the operation in
/// flight retired through the dispatcher, the launcher given its deadline,
/// then SIGTERM and its grace, then SIGKILL, and the stop that ends the
/// launcher and joins the worker's threads where that cannot hang.
///
/// The launcher is waited for and reaped only under the "worker child lock"
/// (`LauncherCell`); under it the operation state lock and the shutdown
/// record's lock are taken briefly, to read the worker's failure and the
/// times of the shutdown.

#include <expected>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "worker_client/client/relay_worker.hpp"

namespace tarvick::worker_client::client {

/// The relay's report that it began shutting down; refused before a request
/// or a second time.
Result<void> note_shutdown_started(ShutdownRecord& record);

struct ShutdownRequestResult {
  bool not_confirmed = false;
  std::optional<std::string> state_failure;
};
/// Asks the relay to shut its worker down by `relay_deadline`, waiting until
/// `ack_deadline` for the command to be written.
ShutdownRequestResult request_relay_shutdown(const WorkerHandles& worker, Clock::time_point relay_deadline,
                                             Clock::time_point ack_deadline);
/// Has the dispatcher retire the operation in flight, gives the launcher
/// until the deadline (or two seconds more when `extended`), then SIGTERM and
/// its grace, then SIGKILL. The first result is kept and returned again.
Result<void> retire_relay_operation(const WorkerHandles& worker, Clock::time_point deadline, bool extended);
/// Ends the launcher and the threads; the worker's outcome.
Result<WorkerOutcome> stop_relay_worker(RelayWorker& worker);

struct RetireFailure {
  Error error;
  bool reaped = false;
};
/// Shutdown (grace 0), ordered retirement (two seconds) and stop in one.
std::expected<WorkerOutcome, RetireFailure> retire_worker_io(RelayWorker& worker);

/// Two optional failures: "{}; additionally {}" when both.
std::optional<std::string> combine_errors(std::optional<std::string> first, std::optional<std::string> second);

}  // namespace tarvick::worker_client::client
