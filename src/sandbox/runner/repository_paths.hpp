#pragma once
/// The git repositories inside the writable paths stay read-only: a host
/// `git` runs their hooks and reads their configuration (`core.fsmonitor`,
/// `core.hooksPath`), so a cell that could write one could run code outside
/// the sandbox the next time somebody uses it on the host. At start each
/// writable path is searched, breadth first and within bounds, for `.git`
/// entries: directories, files that name their git directory elsewhere
/// (`gitdir: PATH`, as `git init --separate-git-dir`, worktrees and
/// submodules write them) and symbolic links. A `.git` directory or file is
/// bound read-only where it is; the git directory a file or link names, and
/// the common directory a git directory names in its `commondir` file, are
/// bound read-only too when they lie inside a writable path; so are the
/// hooks directory and the included files a repository's configuration
/// names (see `git_config.hpp`), with a placeholder where they do not exist
/// yet.
///
/// What an earlier start of the same server kept (its ledger, see
/// `repository_ledger.hpp`) is kept again first, whatever the search
/// reaches now, and one that was replaced or now leads elsewhere is
/// reported. A bound that the search reaches is reported too, naming the
/// writable path: what lies beyond it is not protected. Repositories made
/// after the start are not covered.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/runner/config.hpp"
#include "sandbox/runner/repository_candidates.hpp"
#include "sandbox/runner/repository_ledger.hpp"

namespace tarvick::sandbox::runner {

/// How far the search for repositories goes: directory entries read in each
/// writable path, and the repository paths bound in all. Shallower
/// directories are searched first, so the entry bound cuts off the deepest
/// parts of a large tree, and however deep a cell moves a repository it is
/// found within the entries. Each bound path costs bubblewrap a mount, and
/// bubblewrap's time grows with the square of their number.
struct SearchBounds {
  std::size_t entries = 200'000;
  std::size_t repositories = 128;
};

/// What one start keeps read-only beside the protected names, and what it
/// tells.
struct RepositoryScan {
  /// To bind, in order (see `cap_repository_paths`).
  std::vector<RepositoryPath> paths;
  /// The paths that lead to others without being bound themselves (`.git`
  /// links, configured paths through a link), with where they lead, for
  /// the ledger.
  std::vector<RememberedPath> pointers;
  /// What the caller reports: replaced or redirected remembered paths, and
  /// the bounds reached, each naming its path.
  std::vector<std::string> notices;
};

/// Searches the writable paths of `config` (and the workspace's own `.git`,
/// also when the workspace is read-only) after the `remembered` paths. The
/// writable paths must be free of symbolic links. `home` is where `~` in a
/// configured path leads.
RepositoryScan scan_repositories(const RunnerConfig& config, const std::vector<RememberedPath>& remembered,
                                 const std::optional<std::string>& home, const SearchBounds& bounds = {});

}  // namespace tarvick::sandbox::runner
