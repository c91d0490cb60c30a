#pragma once
/// Watching a started bwrap until it ends: signals for the sandbox are passed
/// on to every process inside it, and retirement (SIGTERM under the
/// "retire" lifecycle, or the owner's exit) asks the sandboxed processes to
/// stop, then kills the sandbox's pid namespace after a grace period.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/fd.hpp"

namespace tarvick::sandbox::runner {

inline constexpr std::chrono::seconds kRetireGrace{2};

struct Supervised {
  pid_t bwrap = -1;
  /// bwrap's description of the sandbox; closed by bwrap before the command
  /// starts.
  UniqueFd info;
  /// What was read of the description already.
  std::string info_text;
  /// Readable once the owner process has exited; none without an owner.
  UniqueFd owner;
  /// Delivers the blocked SIGTERM, SIGINT, SIGHUP and SIGQUIT.
  UniqueFd signals;
  bool retire_on_sigterm = false;
};

/// The sandbox's first process named in bwrap's whole description, or -1.
pid_t init_from_info(const std::string& text);

/// Runs until bwrap has exited and returns its wait status, or -1 with errno
/// set when waiting failed.
int supervise(Supervised supervised);

/// Sends `signal` to every process of the pid namespace whose pid-1 process
/// is `init`, except that process itself (it ignores signals it has no
/// handler for). Returns how many were signalled.
int signal_namespace(pid_t init, int signal);

}  // namespace tarvick::sandbox::runner
