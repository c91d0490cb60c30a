#pragma once
/// The short runtimes the launcher starts before or instead of the worker
/// (the sandbox preflight, the image runtime probe), whose standard error is
/// captured inside a container so that a failure says in the runtime's own
/// words what went wrong.

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::launcher {

/// A runtime that writes nothing to standard output (the preflight, the
/// probe), its standard error captured inside a container; what it wrote
/// goes on to the launcher's own standard error when it succeeds.
Result<void> run_short_runtime(process::Command command, bool sandboxed, bool preflight,
                               const target_kind::TargetKind& kind, SteadyTime deadline, bool& confirmed,
                               launch_protocol::UnfinishedFrame& unfinished);

}  // namespace tarvick::launcher
