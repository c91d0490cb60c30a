// The worker launcher: watched without reaping, retired by SIGTERM, then
// SIGKILL, and reaped only here, under the "worker child lock".

#include "worker_client/client/launcher.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fmt/format.h>

#include "common/process/own_children.hpp"
#include "common/process/pids_cgroup.hpp"
#include "common/process/wait_status.hpp"

namespace tarvick::worker_client::client {

namespace {

/// The signal went out, or the process was already gone.
std::optional<std::string> signal_launcher(pid_t pid, int signal, std::string_view failure) {
  // A pid below 1 must not reach kill(): 0 would signal this server's own process group and -1
  // every process it may signal. Nothing is sent then and no failure is given.
  if (pid < 1) return std::nullopt;
  if (::kill(pid, signal) == 0 || errno == ESRCH) return std::nullopt;
  return fmt::format(fmt::runtime(failure), os_error_text(errno));
}

constexpr std::string_view kRetirementRequestFailed = "failed to request worker launcher retirement: {}";
constexpr std::string_view kStopFailed = "failed to stop the worker launcher: {}";

std::string remained_live() {
  return fmt::format("worker launcher remained live for {} ms after forced termination",
                     kForcedTerminationWait.count());
}

}  // namespace

WorkerLauncher::WorkerLauncher(process::Child child, process::ChildExitObserver observer)
    : grace(kLauncherGrace), observer_(std::move(observer)) {
  process_.pid = child.pid;
  process_.stdin_pipe = std::move(child.stdin_pipe);
}

WorkerLauncher::WorkerLauncher(WorkerLauncher&& other) noexcept
    : retirement(std::move(other.retirement)),
      grace(other.grace),
      no_sandbox(other.no_sandbox),
      exited(other.exited),
      reaped(other.reaped),
      ready(other.ready),
      failure_from_stream_end(other.failure_from_stream_end),
      termination_requested(other.termination_requested),
      ssh(other.ssh),
      process_(std::move(other.process_)),
      observer_(std::move(other.observer_)) {
  // The moved-from launcher still holds the same pid number, so this mark keeps its destructor
  // from signalling or reaping a process that now belongs to the new object.
  other.moved_ = true;
}

Result<WorkerLauncher> WorkerLauncher::start(process::Child child, bool no_sandbox,
                                             const target_kind::TargetKind* target, UniqueFd exit_notice) {
  // Copied before `child` is moved from, since the failure path below still needs the pid.
  pid_t pid = child.pid;
  Result<process::ChildExitObserver> observer =
      process::start_observer(pid, process::ExitNotice::wake_descriptor(std::move(exit_notice)));
  if (observer) {
    WorkerLauncher launcher(std::move(child), std::move(*observer));
    launcher.no_sandbox = no_sandbox;
    launcher.ssh = target != nullptr && target->ssh_client;
    if (target != nullptr) launcher.grace = target->retirement_wait;
    return launcher;
  }
  // Without an observer the process cannot be watched: it is ended here and
  // waited for, so it is not left behind.
  std::vector<std::string> failures{observer.error().message()};
  if (pid >= 1) {
    process::LauncherProcess process{pid, std::move(child.stdin_pipe), std::nullopt};
    if (auto failed = signal_launcher(pid, SIGTERM, kRetirementRequestFailed)) failures.push_back(*failed);
    // The SIGTERM wait comes first, and SIGKILL follows when it gives no exit. A process that
    // outlasts both waits adds the remained-live text to the failures.
    if (!process::start_worker_observer(process, kLauncherGrace, failures)) {
      if (auto failed = signal_launcher(pid, SIGKILL, kStopFailed)) failures.push_back(*failed);
      if (!process::start_worker_observer(process, kForcedTerminationWait, failures)) {
        failures.push_back(remained_live());
      }
    }
  }
  Result<void> joined = join_launcher_errors(failures);
  return std::unexpected(joined.error());
}

// Waits at most `timeout` and remembers a seen exit in `exited`, so later calls answer at once.
// True means ended, not reaped: the process keeps its pid until `reap_launcher` collects it. An
// observer error leaves `exited` unset.
Result<bool> WorkerLauncher::wait_exit(Clock::duration timeout) {
  if (exited || reaped) return true;
  if (!observer_) return fail("child exit observer stopped without a result");
  Result<bool> seen = observer_->wait_result(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  if (seen && *seen) exited = true;
  return seen;
}

// Ends and reaps a launcher that was neither moved from nor reaped yet: SIGTERM, up to `grace` to
// leave, then SIGKILL. It can block for both waits, and the errors are dropped because a
// destructor has nobody to return them to.
WorkerLauncher::~WorkerLauncher() {
  if (moved_ || reaped) return;
  (void)request_launcher_retirement(*this);
  if (exited) {
    (void)reap_launcher(*this);
    return;
  }
  Result<bool> seen = wait_exit(Clock::duration::zero());
  // A failed look skips the grace period and goes straight to forced termination.
  if (seen && !*seen) seen = wait_exit(grace);
  if (seen && *seen) {
    (void)reap_launcher(*this);
  } else {
    (void)force_launcher_termination(*this);
  }
}

void end_local_leftovers(LauncherCell& cell) {
  // Each round ends what this server holds of the tree, and what those leave
  // to it is found by the next, so a deep chain takes as many rounds as it
  // has links; a tree that holds no more than a worker's tree may (its pids
  // bound) is gone once that many have ended. Only a tree that replaces what
  // is killed (a fork bomb) goes past it, and would keep the rounds going for
  // ever: they stop there.
  (void)process::end_foreign_children(process::machine_worker_pids_limit(), kLeftoverWait);
  // Removed even under a poisoned lock: the group is nobody else's.
  auto guard = cell.mutex.lock();
  cell.pids_bound.reset();
}

// Sends SIGTERM and returns without waiting for the exit; success does not mean that the launcher
// has ended.
Result<void> request_launcher_retirement(WorkerLauncher& launcher) {
  if (launcher.exited || launcher.reaped) return {};
  std::vector<std::string> failures;
  // Looked at before signalling, so that a launcher which ended by itself is not marked as asked
  // to terminate, which would change how its exit status is judged.
  Result<bool> seen = launcher.wait_exit(Clock::duration::zero());
  if (!seen) {
    failures.push_back(seen.error().message());
  } else if (*seen) {
    return {};
  }
  if (launcher.pid() >= 1) {
    if (::kill(launcher.pid(), SIGTERM) == 0) {
      // Set once the signal was delivered; `launcher_exit_text` then accepts death by SIGTERM from
      // an unsandboxed launcher.
      launcher.termination_requested = true;
    } else if (errno != ESRCH) {
      failures.push_back(fmt::format(fmt::runtime(kRetirementRequestFailed), os_error_text(errno)));
    }
  }
  return join_launcher_errors(failures);
}

// Kills and reaps the launcher within a bounded wait. Failures met on the way are returned even
// when the process did end, so an error here does not mean that it still runs.
Result<void> force_launcher_termination(WorkerLauncher& launcher) {
  if (launcher.exited || launcher.reaped) return reap_launcher(launcher);
  std::vector<std::string> failures;
  Result<bool> seen = launcher.wait_exit(Clock::duration::zero());
  if (seen && *seen) return reap_launcher(launcher);
  if (!seen) failures.push_back(seen.error().message());
  if (auto failed = signal_launcher(launcher.pid(), SIGKILL, kStopFailed)) {
    failures.push_back(*failed);
    return join_launcher_errors(failures);
  }
  // One deadline covers both the observer and the fallback wait. If the observer failed after 200
  // ms of a 1000 ms wait, the fallback would get the remaining 800 ms.
  Clock::time_point until = Clock::now() + kForcedTerminationWait;
  seen = launcher.wait_exit(kForcedTerminationWait);
  if (seen && *seen) {
    if (Result<void> reaped = reap_launcher(launcher); !reaped) failures.push_back(reaped.error().message());
    return join_launcher_errors(failures);
  }
  if (!seen) {
    failures.push_back(seen.error().message());
    Clock::time_point now = Clock::now();
    std::optional<int> status = process::start_worker_observer(
        launcher.process_, until > now ? until - now : Clock::duration::zero(), failures);
    if (status) {
      if (auto text = launcher_exit_text(launcher, *status)) failures.push_back(*text);
      return join_launcher_errors(failures);
    }
  }
  failures.push_back(remained_live());
  int status = 0;
  // A last look that does not block: 0 means still running and adds nothing. A process that ended
  // just now is reaped here, though the remained-live failure stays in the result.
  pid_t found = ::waitpid(launcher.pid(), &status, WNOHANG);
  if (found < 0) {
    failures.push_back(fmt::format("failed to inspect the worker launcher after forced termination: {}",
                                   os_error_text(errno)));
  } else if (found == launcher.pid()) {
    launcher.process_.wait_status = status;
    if (auto text = launcher_exit_text(launcher, status)) failures.push_back(*text);
  }
  return join_launcher_errors(failures);
}

// Collects the exit status and judges it. The wait has no time limit, so the callers here come
// once the exit was seen.
Result<void> reap_launcher(WorkerLauncher& launcher) {
  if (launcher.reaped) return {};
  // Closed before the blocking wait, so a process still reading its input gets end of file from
  // this side.
  launcher.process_.stdin_pipe.reset();
  int status = 0;
  pid_t found;
  do {
    found = ::waitpid(launcher.pid(), &status, 0);
  } while (found < 0 && errno == EINTR);
  if (found < 0) return fail(fmt::format("failed to reap the worker launcher: {}", os_error_text(errno)));
  launcher.process_.wait_status = status;
  // An abnormal exit is returned as an error, yet the launcher counts as reaped by then; a second
  // call succeeds without waiting again.
  if (auto text = launcher_exit_text(launcher, status)) return fail(*text);
  return {};
}

namespace {

std::string exit_display(const process::DecodedWaitStatus& ended) {
  if (ended.exited) return fmt::format("exit status: {}", ended.exit_code);
  return fmt::format("signal: {}", ended.signal);
}

std::string abnormal_exit_text(const process::DecodedWaitStatus& ended) {
  if (ended.exited) return fmt::format("worker launcher exited with status {}", ended.exit_code);
  if (!ended.signaled) return "worker launcher exited without a status code or signal";
  return fmt::format("worker launcher terminated by signal {}", ended.signal);
}

}  // namespace

// Takes a status that was already collected, marks the launcher reaped so its pid is not waited
// for again, and returns text when the exit counts as a failure.
std::optional<std::string> launcher_exit_text(WorkerLauncher& launcher, int status) {
  launcher.exited = true;
  launcher.reaped = true;
  const process::DecodedWaitStatus ended = process::decode_wait_status(status);
  if (launcher.ssh) {
    // For ssh every nonzero status is reported, even before the worker was ready or after SIGTERM
    // was sent: exit code 255 gives "SSH process exited with exit status: 255".
    if (status == 0) return std::nullopt;
    return fmt::format("SSH process exited with {}", exit_display(ended));
  }
  // A nonzero exit before the worker was ready gives no text here.
  if (status == 0 || !launcher.ready) return std::nullopt;
  if (launcher.no_sandbox && launcher.termination_requested) {
    // After a delivered SIGTERM, signal 15 is the expected end, while signal 9 gives "worker
    // launcher terminated by signal 9" unless the failure came from the stream's end.
    if (ended.signal == SIGTERM || launcher.failure_from_stream_end) return std::nullopt;
    return abnormal_exit_text(ended);
  }
  if (!launcher.failure_from_stream_end) return abnormal_exit_text(ended);
  // Reached when the failure came from the stream's end: an unsandboxed launcher adds nothing, and
  // a sandboxed one stays silent for exit code 137 but reports, say, exit code 1.
  if ((ended.exited && ended.exit_code == 137) || launcher.no_sandbox) return std::nullopt;
  return abnormal_exit_text(ended);
}

// No texts mean success; "a" and "b" become the single error "a; additionally b", with the first
// failure leading.
Result<void> join_launcher_errors(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::string joined = texts.front();
  for (std::size_t i = 1; i < texts.size(); ++i) joined += "; additionally " + texts[i];
  return fail(std::move(joined));
}

}  // namespace tarvick::worker_client::client
