// How a worker ended, and the exit report built from it.

#include "worker_client/client/worker_outcome.hpp"

namespace tarvick::worker_client::client {

// Exited and Signaled alternatives are the types output::WorkerExit itself uses, so each converts
// directly; None and FinalFatal carry no exit and give nullopt.
std::optional<output::WorkerExit> exit_of(const WorkerOutcome& outcome) {
  if (const auto* exited = std::get_if<WorkerOutcome::Exited>(&outcome.value)) return *exited;
  if (const auto* signaled = std::get_if<WorkerOutcome::Signaled>(&outcome.value)) return *signaled;
  return std::nullopt;
}

output::WorkerExitReport exit_report(std::string message, const std::optional<WorkerOutcome>& outcome) {
  output::WorkerExitReport report;
  report.message = std::move(message);
  // The exit stays unset without an outcome and for None or FinalFatal.
  if (outcome) report.exit = exit_of(*outcome);
  return report;
}

}  // namespace tarvick::worker_client::client
