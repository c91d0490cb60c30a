#pragma once
/// The git repositories inside the writable paths stay read-only: a host
/// `git` runs their hooks and reads their configuration (`core.fsmonitor`,
/// `core.hooksPath`), so a cell that could write one could run code outside
/// the sandbox the next time somebody uses it on the host. At start each
/// writable path is searched, breadth first and within bounds, for what git
/// itself takes for a repository (see `git_repository.hpp`): `.git`
/// directories, `.git` files and links, and directories of bare-repository
/// shape wherever git falls back to testing one (no `.git`, or one that
/// leads to no repository, also one remembered or the workspace's). Each is
/// bound read-only where it is; so are the git directory a
/// `.git` file or link names and the common directory a git directory names
/// in `commondir`, when they lie inside a writable path, and the hooks
/// directory and included files a repository's configuration names (see
/// `git_config.hpp`), with a placeholder where they do not exist yet (see
/// `binding.hpp` for where none can be made), but never inside the
/// workspace's `.agents`, `.codex` or `.claude`, where other programs keep
/// their files and which are bound read-only anyway.
///
/// A bind keeps a name, not a file, so git's way is followed as git follows
/// it: what a symbolic link on it leads to is bound where the link ends (a
/// `commondir` that is a link, the configuration, an include, the hooks
/// directory, each hook in it, also one linked to a script of the work
/// tree), and the name git uses is remembered with where it leads, so that
/// a link pointed elsewhere is told at the next start of any server. A
/// `commondir` is remembered with the common directory it leads to, so that
/// a store git takes its configuration and hooks from instead is told
/// however the way to it changed. A file git reads or runs that has another
/// name (its link count above one) cannot be kept by a bind: it is reported
/// for as long as it lasts.
///
/// The workspace's own repository is also fixed in place: for each of its
/// hooks directory, includes and git directory that lies below a writable
/// path, the topmost directory below that path on the way is bound too (an
/// anchor), since a cell that renamed it aside could put another in its
/// place while the run lasts. An anchor that holds the workspace is not
/// bound: the workspace would become read-only.
///
/// A writable path of bare-repository shape cannot be bound whole: its
/// `HEAD`, `config`, `config.worktree`, `commondir` and `hooks` are, where
/// they exist, and that is told at every start while the shape lasts,
/// naming those bound.
///
/// The workspace's `.agents`, `.codex` and `.claude` are not searched where
/// they are read-only in the sandbox: no cell makes a repository there.
///
/// What an earlier start kept (see `ledger.hpp`) is kept again
/// first, whatever the search reaches now. A bound that the search reaches
/// is told, naming the writable path: what lies beyond it is not protected.
/// What the search could not read is reported, for the changes to tell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/git_protection/candidates.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/git_protection/read_budget.hpp"

namespace tarvick::sandbox::git_protection {

/// How far the search for repositories goes: directory entries read in each
/// writable path, and the repository paths bound in all. Shallower
/// directories are searched first, so the entry bound cuts off the deepest
/// parts of a large tree, and however deep a cell moves a repository it is
/// found within the entries. Only what git takes for a repository counts
/// towards the second bound: a directory merely named `.git` is no
/// repository. Each bound path costs bubblewrap a mount, and bubblewrap's
/// time grows with the square of their number: the other paths a
/// repository names (git directories, hooks directories, includes) are
/// bound within a bound of their own, `mounts`. What the search reads of
/// the files git reads to decide (see `read_budget.hpp`) is bound by
/// `bytes`, for the whole start: where it runs out, the search stops, and
/// the file whose read would pass it is named. What is kept first (the
/// workspace's repository and the remembered ones) is read within half of
/// it, so however large a cell made a remembered repository's files, the
/// writable paths are searched with what is left.
struct SearchBounds {
  std::size_t entries = 200'000;
  std::size_t repositories = 128;
  std::size_t mounts = 128;
  std::size_t bytes = kSearchBytes;
};

/// A place the search could not read, and why (an errno).
struct UnreadablePath {
  std::string path;
  int error = 0;
  friend bool operator==(const UnreadablePath&, const UnreadablePath&) = default;
};

/// A file git reads or runs that has other names (hard links): a read-only
/// bind keeps one name, and a cell may write the file through another.
struct LinkedFile {
  std::string path;
  std::uint64_t links = 0;
  friend bool operator==(const LinkedFile&, const LinkedFile&) = default;
};

/// What one start keeps read-only beside the protected names, and what it
/// found.
struct RepositoryScan {
  /// To bind, in order (see `cap_repository_paths`).
  std::vector<RepositoryPath> paths;
  /// Every path the search took for one to protect, bound or not (past the
  /// bound, outside the writable paths, or a writable path itself).
  std::vector<RepositoryPath> found;
  /// The paths that lead to others without being bound themselves (`.git`
  /// links, configured paths through a link), with where they lead.
  std::vector<RememberedPath> pointers;
  /// The files git reads or runs that have another name, in the order met.
  std::vector<LinkedFile> linked;
  /// What the search could not open or read, in the order met.
  std::vector<UnreadablePath> unreadable;
  /// The bounds reached, each naming its writable path.
  std::vector<std::string> notices;
  /// Each path cut by a bound, remembered or found.
  std::vector<Candidate> left;
};

/// Searches the writable paths of `config` (and the workspace's own `.git`,
/// also when the workspace is read-only) after the `remembered` paths. The
/// writable paths must be free of symbolic links. `home` is where `~` in a
/// configured path leads.
RepositoryScan scan_repositories(const runner::RunnerConfig& config, const std::vector<RememberedPath>& remembered,
                                 const std::optional<std::string>& home, const SearchBounds& bounds = {});

}  // namespace tarvick::sandbox::git_protection
