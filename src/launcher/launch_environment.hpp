#pragma once
/// The environment of a runtime the in-target launcher starts: where R and
/// Python are, whether environments may be prepared on demand, and what kind
/// of compute the worker runs on. Each operation changes the command's
/// environment (set, remove, clear the inherited one) before it starts;
/// none starts anything.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/process/command.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/workload_environment.hpp"

namespace tarvick::launcher {

/// Clears the inherited environment when the section says so, then sets its
/// variables in name order.
void apply_workload_environment(launch_protocol::launch::WorkloadEnvironment workload, process::Command& command);

/// Docker and Docker Sandbox: `R_HOME` and `RETICULATE_PYTHON` from the
/// settings' `environment` or else from the launcher's own environment
/// (`RETICULATE_PYTHON` only when non-empty and not "managed"), no
/// preparation on demand, the compute kind, and no managed Python.
void set_container_environment(process::Command& command, const json::Object& settings, std::string_view compute_kind);

/// A target whose environment was prepared on the host side. Fails with
/// "resolved R library `{}` no longer exists" and "resolved remote Python
/// interpreter no longer exists".
Result<void> set_managed_environment(const launch_protocol::WorkerEnvironment& environment, process::Command& command);

}  // namespace tarvick::launcher
