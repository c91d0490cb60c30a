#pragma once
/// Stopping a child whose exit an observer watches: an optional signal that
/// asks it to end, a grace to end by itself, SIGKILL to its process group
/// (or to it alone), a bounded wait for the kill to take effect, and the
/// reap. The child stays unreaped until then, so its pid and process group
/// cannot be reused while it is signalled.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "common/error.hpp"
#include "common/process/child_exit.hpp"

namespace tarvick::process {

/// Who SIGKILL reaches.
enum class KillScope {
  /// The child alone (it shares its parent's process group).
  Child,
  /// The process group the child leads, or the child alone when no such
  /// group takes the signal.
  Group,
};

/// How a child is stopped.
struct StopSteps {
  /// Sent to the child alone before the grace; 0 sends nothing.
  int ask_signal = 0;
  /// How long the child may take to end by itself.
  std::chrono::nanoseconds grace{0};
  KillScope kill_scope = KillScope::Group;
  /// How long the kill may take to end it; `nanoseconds::max()` waits as
  /// long as it takes.
  std::chrono::nanoseconds kill_wait{std::chrono::seconds(1)};
  /// The process group is killed before the reap also when the child ended
  /// by itself: nothing it started outlives it.
  bool kill_group_before_reap = false;
};

/// How the stop went.
struct Stopped {
  /// The child's wait status once reaped; nothing when it outlived the wait
  /// after the kill (it is then left unreaped).
  std::optional<int> wait_status;
  /// SIGKILL had to be sent.
  bool killed = false;
};

/// Carries out `steps` for `pid`, whose exit `observer` watches. Fails with
/// the observer's failure (nothing is killed then), the system's error text
/// when SIGKILL reaches nothing, or the reap's failure.
Result<Stopped> stop_child(pid_t pid, ChildExitObserver& observer, const StopSteps& steps);

}  // namespace tarvick::process
