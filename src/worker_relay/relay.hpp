#pragma once
/// The `worker-relay` process: starts the worker command, forwards relay
/// commands from standard input to the worker's sideband and standard input,
/// reports the worker's messages, output and end as relay events on standard
/// output, and delivers interrupts and shutdowns.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvick::worker_relay {

/// Runs one relay for the worker started with `command` (program and
/// arguments). Returns once the worker has ended and every closing event is
/// written; fails only for the relay's own failures.
Result<void> run_relay(const std::vector<std::string>& command);

}  // namespace tarvick::worker_relay
