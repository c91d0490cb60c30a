#pragma once
/// The repository paths a start could bind, and which of them it binds:
/// bubblewrap makes one mount for each, and its time grows with the square
/// of their number, so a bound number of them are taken, those of the
/// workspace's own repository always, then those an earlier start kept,
/// then the shallowest.

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox/git_protection/path_kind.hpp"

namespace tarvick::sandbox::git_protection {

/// What to put at a protected path that does not exist, so that the sandbox
/// cannot create it either.
enum class Placeholder {
  /// Nothing: the path is bound only while it exists.
  None,
  /// An empty directory (no hooks).
  Directory,
  /// An empty file (an include that adds nothing).
  File,
};

struct RepositoryPath {
  std::string path;
  Placeholder placeholder = Placeholder::None;
  GitPathKind kind = GitPathKind::Repository;
  friend bool operator==(const RepositoryPath&, const RepositoryPath&) = default;
};

/// Which paths come first when not all can be bound.
enum class Precedence {
  /// The workspace's own repository and its configured paths: always bound.
  Workspace,
  /// What an earlier start kept.
  Remembered,
  /// Found by this start's search, shallower first.
  Found,
};

struct Candidate {
  RepositoryPath target;
  Precedence precedence = Precedence::Found;
};

/// The candidates to bind, in order: the workspace's, the remembered, then
/// the found by depth (each in the order given otherwise). A candidate
/// outside every writable path, equal to one (an explicit writable entry
/// lifts the protection) or inside one already taken is left out. Two
/// bounds count the remembered and found ones: `repositories` counts what
/// git's discovery takes for a repository, `mounts` the rest (git
/// directories, hooks directories, includes); past either, the rest of its
/// kind are cut. `cut` names each writable path (the innermost holding it)
/// that lost a repository, `cut_mounts` each that lost another path, in
/// order; `left` holds each candidate cut.
struct CappedPaths {
  std::vector<RepositoryPath> kept;
  std::vector<std::string> cut;
  std::vector<std::string> cut_mounts;
  std::vector<Candidate> left;
};
CappedPaths cap_repository_paths(std::vector<Candidate> candidates, const std::vector<std::string>& writable,
                                 std::size_t repositories, std::size_t mounts);

}  // namespace tarvick::sandbox::git_protection
