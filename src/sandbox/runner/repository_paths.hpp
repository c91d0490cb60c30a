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
/// bound read-only too when they lie inside a writable path. Repositories
/// made after the start are not covered.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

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

}  // namespace tarvick::sandbox::runner
