#pragma once
/// A shared lock waited for until a deadline. What a run locks (the
/// protected directories it binds) can be opened by every sandboxed cell
/// that can read it, so a cell of another server could hold an exclusive
/// lock on it for as long as it runs: no start may wait for that without
/// end.

#include <chrono>

#include "common/error.hpp"

namespace tarvick::sandbox::git_protection {

enum class LockWait { Held, TimedOut };

/// Takes a shared `flock` on `fd`, waiting at most until `deadline`. The
/// wait is woken by a timer's SIGALRM, which repeats every 10 ms once the
/// deadline has come, so a tick that comes just before the wait begins
/// cannot leave it waiting. Meant for a process with one thread.
Result<LockWait> lock_shared_until(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvick::sandbox::git_protection
