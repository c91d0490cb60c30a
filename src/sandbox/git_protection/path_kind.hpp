#pragma once
/// What part a protected git path plays, which decides what a change to it
/// means and whether it is told.

namespace tarvick::sandbox::git_protection {

enum class GitPathKind {
  /// Where git's discovery finds a repository: a `.git` entry of a working
  /// tree, or a directory git takes for a bare repository.
  Repository,
  /// A git directory that a `.git` file or link, or a `commondir`, names.
  GitDirectory,
  /// A hooks directory a repository's configuration names.
  Hooks,
  /// A configuration file a repository's configuration includes.
  Include,
  /// A directory kept in place because the workspace's own repository reads
  /// its hooks, includes or git directory from below it.
  Anchor,
  /// A program a repository's configuration names by a path, which git runs.
  Program,
};

}  // namespace tarvick::sandbox::git_protection
