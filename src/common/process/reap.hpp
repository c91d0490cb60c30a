#pragma once
/// Collecting a child's wait status.

#include <sys/types.h>

#include "common/error.hpp"

namespace tarvick::process {

/// Waits for the child `pid`, retrying when a signal interrupts the wait; its
/// wait status, or the operating system's error text.
Result<int> reap(pid_t pid);

/// Kills the process group that `leader` leads, then reaps the leader. The
/// leader is still unreaped (a zombie at worst), so its group id cannot have
/// been reused: nothing else is hit.
Result<int> kill_group_and_reap(pid_t leader);

}  // namespace tarvick::process
