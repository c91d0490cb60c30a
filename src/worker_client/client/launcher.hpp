#pragma once
/// The process the worker client starts for a worker (the relay, or the
/// sandbox launcher around it), watched for its exit without being reaped,
/// and ended politely (SIGTERM), then by force (SIGKILL and one second).
///
/// A thread of its own waits for the exit without reaping, so the process id
/// stays reserved until the owner reaps it under the "worker child lock";
/// no SIGCHLD handler ever reaps it. Every operation except the start is
/// called with that lock held.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/poison.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/command.hpp"
#include "common/process/pids_cgroup.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::worker_client::client {

using Clock = std::chrono::steady_clock;

/// The grace a launcher gets after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kLauncherGrace{6000};
/// How long a launcher gets after SIGKILL.
inline constexpr std::chrono::milliseconds kForcedTerminationWait{1000};
/// How long what one round of ending a local worker's leftovers killed
/// gets to end after SIGKILL.
inline constexpr std::chrono::milliseconds kLeftoverWait{1000};

class WorkerLauncher {
 public:
  /// Starts watching `child`, the launch of a worker on `target` (none for
  /// a local worker), whose kind says how it retires. `exit_notice` is
  /// closed once the exit has been seen. On failure the process is ended and
  /// waited for, and the failure names everything that went wrong on the way.
  static Result<WorkerLauncher> start(process::Child child, bool no_sandbox, const target_kind::TargetKind* target,
                                      UniqueFd exit_notice);

  WorkerLauncher(WorkerLauncher&& other) noexcept;
  WorkerLauncher& operator=(WorkerLauncher&&) = delete;
  /// A launcher not reaped yet is retired: asked, given its grace, killed.
  ~WorkerLauncher();

  pid_t pid() const { return process_.pid; }

  /// The stored result of the worker's retirement: none yet, or its result.
  std::optional<Result<void>> retirement;
  Clock::duration grace;
  bool no_sandbox = false;
  bool exited = false;
  bool reaped = false;
  bool ready = false;
  bool failure_from_stream_end = false;
  bool termination_requested = false;
  bool ssh = false;

  /// Whether the exit was seen, waiting at most `timeout` (zero: a look).
  Result<bool> wait_exit(Clock::duration timeout);
  /// The raw status once reaped.
  std::optional<int> status() const { return process_.wait_status; }

 private:
  friend Result<void> reap_launcher(WorkerLauncher& launcher);
  friend Result<void> force_launcher_termination(WorkerLauncher& launcher);
  WorkerLauncher(process::Child child, process::ChildExitObserver observer);

  process::LauncherProcess process_;
  std::optional<process::ChildExitObserver> observer_;
  /// Left behind by a move: owns nothing, retires nothing.
  bool moved_ = false;
};

/// The launcher and its lock, shared by a worker and its handles.
struct LauncherCell {
  explicit LauncherCell(WorkerLauncher l) : launcher(std::move(l)) {}
  PoisonableMutex mutex;
  /// The bound on the processes of the launcher's tree, where one could be
  /// made; removed after the launcher is gone.
  std::optional<process::PidsCgroup> pids_bound;
  WorkerLauncher launcher;
};

/// Ends what a local worker's tree left behind once its launcher has been
/// reaped: the processes this server was handed as their subreaper (what had
/// left the worker's process group when the relay was killed outright, or
/// what a relay that ended by itself left), round after round while each
/// ends some (each given `kLeftoverWait`), up to as many as a worker's tree
/// may hold at once; then the tree's pids group, empty by then. Never
/// touches a child this server started itself. Takes the "worker child
/// lock" only to drop the group.
void end_local_leftovers(LauncherCell& cell);

/// SIGTERM unless the exit is known (ESRCH is no failure).
Result<void> request_launcher_retirement(WorkerLauncher& launcher);
/// SIGKILL, then up to one second for the exit, then reaping.
Result<void> force_launcher_termination(WorkerLauncher& launcher);
/// Collects the exit status; an abnormal exit is returned as its text.
Result<void> reap_launcher(WorkerLauncher& launcher);
/// The text of an abnormal exit, if the status counts as one for this
/// launcher. Marks the launcher exited and reaped.
std::optional<std::string> launcher_exit_text(WorkerLauncher& launcher, int status);
/// The texts joined with "; additionally "; nothing for none.
Result<void> join_launcher_errors(const std::vector<std::string>& texts);

}  // namespace tarvick::worker_client::client
