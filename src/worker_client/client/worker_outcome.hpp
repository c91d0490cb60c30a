#pragma once
/// How a worker ended as the event dispatcher thread saw it, and the exit
/// report a failure builds from it. The exit itself is the one
/// `output::WorkerExit` record, from the relay's event to the reply.

#include <optional>
#include <string>
#include <variant>

#include "output/notices.hpp"
#include "output/worker_exit.hpp"

namespace tarvick::worker_client::client {

struct WorkerOutcome {
  /// No exit was reported.
  struct None {};
  using Exited = output::WorkerExit::Exited;
  using Signaled = output::WorkerExit::Signaled;
  /// The relay's first fatal failure reported once retirement had begun.
  struct FinalFatal {
    std::string text;
  };
  std::variant<None, Exited, Signaled, FinalFatal> value;
};

/// The worker's exit, when the relay reported one.
std::optional<output::WorkerExit> exit_of(const WorkerOutcome& outcome);

/// The report of a failure, with the exit of the worker it ended when the
/// outcome carries one.
output::WorkerExitReport exit_report(std::string message, const std::optional<WorkerOutcome>& outcome);

}  // namespace tarvick::worker_client::client
