#pragma once
/// A process that keeps a process group from outliving its owner, however the
/// owner ends (SIGKILL included): it joins the group, waits for the owner's
/// end of a pipe to close, then kills the whole group, itself with it.
///
/// A parent-death signal reaches only the child that asked for it; the
/// programs that child starts are re-parented and live on. The keeper covers
/// them. Being a member, it also keeps the group's number reserved, so the
/// final kill never reaches an unrelated group that took the number over.
/// It blocks every signal, so interrupts and stops sent to the group leave
/// it in place; only SIGKILL ends it.

#include <sys/types.h>

#include <utility>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::process {

class GroupKeeper {
 public:
  /// Forks the keeper of `group`, which must exist and have a member that is
  /// not yet reaped (a started child that leads it).
  static IoResult<GroupKeeper> start(pid_t group);

  GroupKeeper(GroupKeeper&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), owner_end_(std::move(other.owner_end_)) {}
  GroupKeeper& operator=(GroupKeeper&&) = delete;
  GroupKeeper(const GroupKeeper&) = delete;
  GroupKeeper& operator=(const GroupKeeper&) = delete;
  /// Lets the keeper kill the group (whatever is left of it) and reaps it.
  ~GroupKeeper();

  pid_t pid() const { return pid_; }

 private:
  GroupKeeper(pid_t pid, UniqueFd owner_end) : pid_(pid), owner_end_(std::move(owner_end)) {}

  pid_t pid_ = -1;
  UniqueFd owner_end_;
};

}  // namespace tarvick::process
