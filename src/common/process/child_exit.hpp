#pragma once
/// Watching a child process end without reaping it.
///
/// Every supervised child gets an observer: a detached thread that blocks in
/// `waitid(..., WNOWAIT)` until the child has terminated, sends the outcome
/// once on a channel, and then fires an exit notice (closes a wake
/// descriptor, or posts an owner's event). The child stays a zombie until its
/// owner reaps it, so its pid (and process group) cannot be reused while the
/// owner may still signal it. Reaping is the owner's business; only
/// `start_worker_observer` reaps.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvick::process {

/// What the observer thread does after the outcome is on the channel. A
/// notice that is dropped without firing (a failed start) closes its
/// descriptor or drops its callback without calling it.
class ExitNotice {
 public:
  /// Nothing to fire.
  ExitNotice() = default;
  /// Closing the write end of a wake pipe: the owner's read end then reports
  /// end of file, always after the outcome can be received.
  static ExitNotice wake_descriptor(UniqueFd write_end);
  /// Posting an owner's event (called once, on the observer thread).
  static ExitNotice post(std::function<void()> post_event);

  /// Fires the notice; a second call does nothing.
  void fire();

 private:
  std::variant<std::monostate, UniqueFd, std::function<void()>> action_;
};

/// What the thread reports: the child terminated (exited, killed or dumped
/// core), or why the wait failed.
using Outcome = Result<void>;

/// The owner's handle of one observer. Pending until an outcome arrives;
/// then exited or failed for good.
class ChildExitObserver {
 public:
  explicit ChildExitObserver(Channel<Outcome>::Receiver receiver) : receiver_(std::move(receiver)) {}
  ChildExitObserver(ChildExitObserver&&) noexcept = default;
  ChildExitObserver& operator=(ChildExitObserver&&) noexcept = default;

  /// True once the child terminated, false while it still runs after
  /// waiting up to `timeout` (zero: one look), or the observer's failure,
  /// which every later call repeats.
  Result<bool> wait_result(std::chrono::nanoseconds timeout);

 private:
  Channel<Outcome>::Receiver receiver_;
  std::optional<Outcome> settled_;
};

/// Starts an observer thread for `pid`. Fails with "child process ID is
/// invalid" for a pid below 1 and "failed to start child exit observer: {}"
/// when no thread can be made; the notice is then dropped without firing.
Result<ChildExitObserver> start_observer(pid_t pid, ExitNotice notice);

/// Blocks until `pid` has terminated, leaving it waitable. Stop and continue
/// notifications on the way are consumed. Fails with "failed to observe child
/// process {} exit: {}".
Outcome wait_exit_unreaped(pid_t pid);

/// A worker launcher being retired: its pid, its standard input while still
/// held (closed before the blocking reap), and the wait status once reaped.
struct LauncherProcess {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  std::optional<int> wait_status;
};

/// Waits up to `timeout` for the launcher to terminate and reaps it. Gives
/// its wait status, or nothing when it did not terminate in time or could not
/// be reaped; every failure on the way is appended to `failures`. A launcher
/// that outlives the wait stays unreaped (its observer keeps waiting).
std::optional<int> start_worker_observer(LauncherProcess& launcher, std::chrono::nanoseconds timeout,
                                         std::vector<std::string>& failures);

}  // namespace tarvick::process
