#pragma once
/// The start-up sequence of the `worker` subcommand: the sideband from the
/// environment, R's home, the library-path re-execution, then embedded R and
/// the worker loop.

#include "common/error.hpp"

namespace tarvick::main {

/// Runs the worker process to its end.
Result<void> run_worker();

}  // namespace tarvick::main
