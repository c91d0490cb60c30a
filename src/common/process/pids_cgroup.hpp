#pragma once
/// A bound on the number of processes and threads one worker's tree may
/// hold: a control group of its own with the kernel's pids controller, made
/// where this process may make one (the unified hierarchy with `pids`
/// enabled for its children, or the separate `pids` hierarchy), and removed
/// again when dropped. A fork storm then fails with EAGAIN at the bound
/// instead of filling the host's process table.
///
/// Where no such group can be made (no controller, not permitted, a
/// read-only hierarchy as in most containers) there is simply no bound: the
/// caller goes on without one and nothing is said.

#include <cstdint>
#include <optional>
#include <string>

#include "common/process/command.hpp"

namespace tarvick::process {

/// The least bound a worker's tree gets, whatever the machine: far above
/// what parallel R or Python uses on a small one.
inline constexpr std::uint64_t kMinimumWorkerPidsLimit = 4096;

/// What a machine's bound is made of: its processors, and the room its
/// kernel has for process ids (`pid_max`) and threads (`threads_max`).
struct PidsLimitInputs {
  std::uint64_t cpus = 0;
  std::uint64_t pid_max = 0;
  std::uint64_t threads_max = 0;
};

/// Processes and threads one worker's tree may hold at once on a machine
/// with `cpus` processors whose kernel has room for `pid_max` process ids
/// and `threads_max` threads: a process per processor each running a thread
/// per processor (`mclapply` over every core with a threaded BLAS), twice
/// over, so 2 * cpus * cpus; at most half the smaller of the kernel's tables,
/// which the rest of the host keeps; never less than
/// kMinimumWorkerPidsLimit. Pure, for its tests.
std::uint64_t worker_pids_limit(const PidsLimitInputs& machine);

/// This machine's: its online processors (1 where none are counted) and
/// /proc/sys/kernel/pid_max and threads-max (one that cannot be read counts
/// as no limit).
PidsLimitInputs machine_pids_limit_inputs();

/// The bound on this machine, made of `machine_pids_limit_inputs()`.
std::uint64_t machine_worker_pids_limit();

/// Where this process's pids controller lets it make children, from the
/// texts of /proc/self/mountinfo and /proc/self/cgroup; nothing when neither
/// hierarchy carries the controller. Pure, for its tests.
std::optional<std::string> pids_parent_directory(const std::string& mountinfo, const std::string& cgroup);

class PidsCgroup {
 public:
  /// Makes a fresh group below this process's own with `pids.max` set to
  /// `limit`; nothing when the system does not let it (see above). Empty
  /// groups left by this process, or by one that is gone, are removed first.
  static std::optional<PidsCgroup> create(std::uint64_t limit);

  PidsCgroup(PidsCgroup&& other) noexcept;
  PidsCgroup& operator=(PidsCgroup&&) = delete;
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  /// Removes the group, with the groups made below it; one that still holds
  /// processes stays until a later `create` finds it empty.
  ~PidsCgroup();

  const std::string& directory() const { return directory_; }
  /// The name of the step below in a failure's text.
  static constexpr char kJoinStep[] = "joining the worker's pids control group";

  /// The pre-exec step that moves the started child (and so everything it
  /// starts) into the group. Optional: a child that cannot join (the group
  /// gone, a hierarchy that refuses the move) starts without the bound, as
  /// where no group could be made.
  PreExecHook join_step() const;

 private:
  explicit PidsCgroup(std::string directory) : directory_(std::move(directory)) {}

  std::string directory_;
};

}  // namespace tarvick::process
