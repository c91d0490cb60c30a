#pragma once
/// The worker's end of the sideband: found through two environment
/// variables, kept from programs the worker starts, handed on when the worker
/// re-executes itself, and closed in every process forked from the worker.

#include <atomic>
#include <string_view>

#include "common/io_error.hpp"
#include "common/process/command.hpp"
#include "sideband/sideband.hpp"

namespace tarvick::sideband {

inline constexpr const char* kReadFdVariable = "TARVICK_SIDEBAND_READ_FD";
inline constexpr const char* kWriteFdVariable = "TARVICK_SIDEBAND_WRITE_FD";

/// False in a process forked from the worker after the sideband was opened.
extern std::atomic<bool> is_original_process;

/// A descriptor number from a variable: "{name} is missing" (NotFound) or
/// "{name} is invalid" (InvalidInput: not a decimal 32-bit integer).
IoResult<int> read_env_descriptor(const char* name);

/// Opens the worker's sideband: both descriptors become close-on-exec and
/// non-blocking, both variables leave the environment, and forked children
/// will close them.
IoResult<WorkerSideband> open_from_environment();

/// Makes both descriptors inheritable and names them in the command's
/// environment, for the worker's re-execution. They stay open here.
IoResult<void> export_descriptors(const SidebandReader& reader, const SidebandWriter& writer,
                                  process::Command& command);

/// Records the descriptors for the fork-child handler, registering it once
/// per process.
IoResult<void> register_fork_cleanup(int read_fd, int write_fd);

/// The fork-child handler: closes both recorded descriptors and clears
/// is_original_process. Only atomics and close.
void close_in_fork_child();

}  // namespace tarvick::sideband
