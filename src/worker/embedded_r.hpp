#pragma once
/// Embedded R inside the worker process: its start, the state the worker
/// loop is given, and the loop itself. Everything runs on the process's main
/// thread, which is R's thread for the life of the process.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "python/bridge.hpp"
#include "r_bridge/bridge.hpp"
#include "sideband/sideband.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker::embedded_r {

/// What the worker loop works with.
struct EmbeddedWorker {
  r_bridge::RBridge graphics;
  r_bridge::RBridge environment;
  r_bridge::RBridge sql;
  sideband::SidebandWriter writer;
  python::PythonBridge python;
};

/// The R bridges of this worker.
struct Bridges {
  r_bridge::RBridge graphics;
  r_bridge::RBridge environment;
};

/// Default SIGINT handling, with SIGINT blocked on this thread: an interrupt
/// during start-up would end the process or break R's start.
Result<void> restore_default_sigint();

/// After `ready`: drops an interrupt that arrived during start-up and
/// unblocks SIGINT, which the worker's handler then takes.
Result<void> release_sigint();

/// Starts embedded R from `r_home` with the console hooks, the `.Call`
/// routines, the library's modules, `width` 200, the resolved REPL and event
/// symbols, the interrupt wake-up pipe and the worker's SIGINT handler. Once
/// per process ("R arguments were already initialized").
Result<void> start_r(const std::filesystem::path& r_home);

/// R's `tempdir()`.
Result<std::string> session_temp_directory();

/// The "R graphics" bridge, then the "R environment" bridge.
Result<Bridges> initialize_bridges();

/// The worker loop: answers server messages until `shutdown`, the end of
/// input, or the first failure of the worker itself.
Result<void> run_worker(EmbeddedWorker& worker);

/// Starts R, the bridges and the loop for an opened sideband: the worker
/// process after its loader path is settled. R's session temporary directory
/// is removed on every way out once R has started.
Result<void> run_embedded(const std::filesystem::path& r_home, sideband::WorkerSideband sideband);

}  // namespace tarvick::worker::embedded_r
