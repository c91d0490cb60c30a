#pragma once
/// The workspace's `.git`, `.agents`, `.codex` and `.claude` stay read-only
/// inside every writable path that contains them: what lies there is read by
/// programs that run outside the sandbox (git hooks and configuration, the
/// next server's configuration, assistants' settings), so a sandboxed cell
/// that could write them could get out. An explicit writable entry for one
/// of them exactly lifts its protection.
///
/// A protected path that does not exist yet gets a placeholder, an empty
/// directory made on the host and bound read-only, so the sandbox cannot
/// create it either; the run removes the placeholders it made once it ends,
/// unless something was put into them from outside or another sandbox still
/// binds them (each run holds a shared lock on the directories it binds, and
/// a placeholder is removed only under an exclusive one).
///
/// The git repositories inside the writable paths stay read-only too: a host
/// `git` runs their hooks and reads their configuration (`core.fsmonitor`,
/// `core.hooksPath`), so a cell that could write one could run code outside
/// the sandbox the next time somebody uses it on the host. At start each
/// writable path is searched, breadth first and within bounds, for `.git`
/// entries: directories, files that name their git directory elsewhere
/// (`gitdir: PATH`, as `git init --separate-git-dir`, worktrees and
/// submodules write them) and symbolic links. A `.git` directory or file is
/// bound read-only where it is; the git directory a file or link names, and
/// the common directory a git directory names in its `commondir` file, are
/// bound read-only too when they lie inside a writable path. Repositories
/// made after the start are not covered.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

inline constexpr std::array<std::string_view, 4> kProtectedNames = {".git", ".agents", ".codex", ".claude"};

/// The protected paths `config` must cover: each of the workspace's names
/// that lies strictly inside one of its writable paths and is not itself a
/// writable path. Paths are lexically normalised.
std::vector<std::string> protected_paths(const RunnerConfig& config);

/// How far the search for repositories goes: directory levels below each
/// writable path, and directory entries read in all. Shallower directories
/// are searched first, so the entry bound cuts off the deepest parts of a
/// large tree.
struct SearchBounds {
  int depth = 8;
  std::size_t entries = 200'000;
};

/// The path a `.git` file names, as git reads it: the text after "gitdir: "
/// without trailing line ends. None for a text that does not start so,
/// names nothing or holds a NUL byte.
std::optional<std::string> git_file_target(std::string_view text);

/// The repository paths on the host to keep read-only for `config`: each
/// `.git` found strictly inside a writable path (and the workspace's own),
/// and, as real paths, the git and common directories named from there that
/// hold a `HEAD` and lie strictly inside a writable path. A writable path
/// itself is left out (an explicit writable entry lifts its protection), and
/// so is a path inside another one of the result. The writable paths must
/// be free of symbolic links.
std::vector<std::string> repository_paths(const RunnerConfig& config, const SearchBounds& bounds = {});

/// The protected paths of one run, ready to be bound read-only.
class ProtectedPaths {
 public:
  /// Makes each of `paths` ready: an existing directory is locked shared, an
  /// absent path becomes a placeholder. A symbolic link (there or on the way)
  /// is refused, since the sandbox could replace a link it can write beside;
  /// a path that cannot be created because its directory cannot be written
  /// is left out, since sandboxed code could not create it either. Each of
  /// `found` (see `repository_paths`) not among `paths` is held as it is; one
  /// that is gone or became a symbolic link since it was found is left out,
  /// and none gets a placeholder.
  static Result<ProtectedPaths> prepare(const std::vector<std::string>& paths,
                                        const std::vector<std::string>& found = {});

  ProtectedPaths() = default;
  ProtectedPaths(ProtectedPaths&&) = default;
  ProtectedPaths& operator=(ProtectedPaths&&) = default;
  /// Removes the placeholders this run made (see `release`).
  ~ProtectedPaths() { release(); }

  /// The paths to bind read-only, all present on the host.
  const std::vector<std::string>& paths() const { return paths_; }

  /// Removes each placeholder this run made that is still empty and that no
  /// other run holds; leaves the rest.
  void release();

 private:
  struct Held {
    UniqueFd parent;
    std::string name;
    /// The directory's own descriptor, holding the lock.
    UniqueFd self;
    bool placeholder = false;
  };

  Result<void> hold(const std::string& path, bool found);

  std::vector<std::string> paths_;
  std::vector<Held> held_;
};

}  // namespace tarvick::sandbox::runner
