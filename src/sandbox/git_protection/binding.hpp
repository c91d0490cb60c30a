#pragma once
/// The workspace's `.git`, `.agents`, `.codex` and `.claude` stay read-only
/// inside every writable path that contains them: what lies there is read by
/// programs that run outside the sandbox (git hooks and configuration, the
/// next server's configuration, assistants' settings), so a sandboxed cell
/// that could write them could get out. An explicit writable entry for one
/// of them exactly lifts its protection.
///
/// A protected path that does not exist yet gets a placeholder, an empty
/// directory (or, for a configured include, an empty file) made on the host
/// and bound read-only, so the sandbox cannot create it either; the run
/// removes the placeholders it made once it ends, unless something was put
/// into them from outside or another sandbox still binds them (each run
/// holds a shared lock on the directories and placeholders it binds, and a
/// placeholder is removed only under an exclusive one). A lock held
/// elsewhere is waited for 5 s at most in all, then the path is bound
/// without it and that is told.
///
/// Every bound path is held open from the check to the mount: bubblewrap
/// binds the descriptor, not the name, so nothing moved meanwhile is bound
/// in its place (see `mount_check.hpp` for where the mount lands).
///
/// No found path can stop a start: one this process cannot read is held
/// all the same (a path descriptor needs only to reach it), and one it
/// cannot reach or whose name is too long to bind is told and left: a git
/// of the same user cannot use it there either.
///
/// A placeholder goes where a cell could make the path: in a directory of
/// this process's own user that is not writable, the directory is made
/// writable for the moment and its mode put back (a cell of the same user
/// could do the same); one that still cannot be made is told. A directory
/// of another user, or a read-only file system, is left: no cell of this
/// user can create the path there either. A placeholder that would change
/// what git takes for a repository (see `placeholder_changes_git`) is not
/// made, and that is told at every start like any placeholder that cannot
/// be made. Inside a `.git` that is no repository, one is made as anywhere
/// else: git takes a `.git` holding only our empty directories for no
/// repository, as it takes a missing one, so its discovery is unchanged
/// (checked with git 2.39), and a cell cannot fill what git would read
/// there once that `.git` becomes a repository.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/git_protection/candidates.hpp"
#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::git_protection {

inline constexpr std::array<std::string_view, 4> kProtectedNames = {".git", ".agents", ".codex", ".claude"};

/// How long one start waits, in all, for locks held elsewhere.
inline constexpr std::chrono::seconds kLockWait{5};

/// The protected paths `config` must cover: each of the workspace's names
/// that lies strictly inside one of its writable paths and is not itself a
/// writable path. Paths are lexically normalised.
std::vector<std::string> protected_paths(const runner::RunnerConfig& config);

/// Why an empty placeholder of kind `placeholder` at `path` would change
/// what git makes of the directory it goes in; none where it would not.
/// Git tests a git directory by its `HEAD`, `commondir`, `objects` and
/// `refs`: a `commondir` of either kind makes git fail there, and an
/// `objects` or `refs` directory can complete a repository that git then
/// uses in place of the one around it, unsearched (a file is no such
/// directory, but is refused all the same). An empty `.git` file makes git
/// stop with an error where it would have looked further. An empty `HEAD`
/// is as invalid to git as a missing one, and an empty `.git` directory
/// leads to no repository as a missing one does: both are made.
std::optional<std::string> placeholder_changes_git(const std::string& path, Placeholder placeholder);

/// The protected paths of one run, ready to be bound read-only.
class ProtectedPaths {
 public:
  /// Makes each of `paths` ready: an existing directory is locked shared, an
  /// absent path becomes a placeholder. A symbolic link (there or on the way)
  /// is refused, since the sandbox could replace a link it can write beside;
  /// a path that cannot be created because its directory cannot be written
  /// by this user (see above) is left out. Each of
  /// `found` (see `search.hpp`) not among `paths` is held as it
  /// is, or gets its placeholder when absent; one that is gone without a
  /// placeholder, has no directory to be made in, or became a symbolic link
  /// (there or on the way) since it was found is left out. Each bound path
  /// costs a descriptor while the run lasts.
  /// Locks held elsewhere are waited for `lock_wait` at most, in all.
  static Result<ProtectedPaths> prepare(const std::vector<std::string>& paths,
                                        const std::vector<RepositoryPath>& found = {},
                                        std::chrono::milliseconds lock_wait = kLockWait);

  ProtectedPaths() = default;
  ProtectedPaths(ProtectedPaths&&) = default;
  ProtectedPaths& operator=(ProtectedPaths&&) = default;
  /// Removes the placeholders this run made (see `release`).
  ~ProtectedPaths() { release(); }

  /// The paths to bind read-only, all present on the host.
  const std::vector<std::string>& paths() const { return paths_; }

  /// Each of `paths` with the descriptor that holds it, in the same order.
  struct Bind {
    std::string path;
    int fd = -1;
  };
  std::vector<Bind> binds() const;

  /// Those of `paths` that came from `found`.
  const std::vector<std::string>& found_paths() const { return found_; }

  /// The found paths that could not be protected (see `notices`).
  std::vector<std::string> left_out() const {
    std::vector<std::string> left;
    for (const auto& entry : not_protected_) left.push_back(entry.first);
    return left;
  }

  /// What the caller tells: found paths that could not be protected, and
  /// those bound without their lock.
  std::vector<std::string> notices() const;

  /// Removes each placeholder this run made that is still empty and that no
  /// other run holds; leaves the rest.
  void release();

 private:
  struct Held {
    std::string path;
    /// Kept for a placeholder only, which is removed from there.
    UniqueFd parent;
    std::string name;
    /// The path's own descriptor: a directory's or placeholder's holds the
    /// lock; a file or a directory this user cannot read is held by path.
    UniqueFd self;
    /// The placeholder this run made there, if any.
    Placeholder made = Placeholder::None;
  };

  Result<void> hold(const std::string& path, bool found, Placeholder placeholder);
  void keep(const std::string& path, bool found, UniqueFd parent, std::string name, UniqueFd self, Placeholder made);

  std::vector<std::string> paths_;
  std::vector<std::string> found_;
  std::vector<Held> held_;
  /// Each found path left out, with why.
  std::vector<std::pair<std::string, std::string>> not_protected_;
  std::vector<std::string> unlocked_;
  /// Each absent path whose placeholder could not be made, with why.
  std::vector<std::pair<std::string, std::string>> not_made_;
  std::chrono::milliseconds lock_wait_{kLockWait};
  std::chrono::steady_clock::time_point lock_deadline_;
};

}  // namespace tarvick::sandbox::git_protection
