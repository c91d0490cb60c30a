#pragma once
/// What git itself takes for a repository, by its own rules: a host `git`
/// decides which hooks and configuration it runs, so the search for
/// repositories must see every form git accepts, not a tidier subset.
///
/// - A git directory: `HEAD` names a branch under `refs/` (`ref:`, blanks,
///   then `refs/`; or a link whose text starts with `refs/`) or an object
///   (40 hexadecimal digits first), and the common directory (the one its
///   `commondir` file names, else itself) has `objects` and `refs` that can
///   be searched.
/// - A `.git` entry of a working tree: a git directory itself, or a file of
///   at most 1 MiB reading "gitdir: PATH" (the whole file's trailing line
///   ends dropped, the path cut at its first NUL, relative to the entry's
///   own directory; an empty path names that directory), or a symbolic link
///   to either.
/// - A bare repository: any directory that is a git directory, which git
///   uses when it runs there and its `.git` leads to none: one it cannot
///   `stat` (missing, a link to nothing, a loop), or one that is not a
///   regular file and fails the test (an empty directory, a FIFO). A `.git`
///   file git refuses stops git there instead.
///
/// Files are opened without waiting on a FIFO; a `HEAD` that is neither a
/// file, a link nor a directory counts as valid, since git reads whatever
/// its writer gives it. Each file is read within a small bound (git reads a
/// `commondir` whole), and only as far as git's answer depends on it: a
/// `.git` file that does not start "gitdir: " is read no further, and
/// nothing past a NUL is read. Where the bound, a length, a depth of links
/// or a read error stops the test short of git's answer, the safe side is
/// taken and the path counts as a repository (Yes, or Unreadable when this
/// process could not read what git, run by another user, may). Every read
/// is made within a budget (see `read_budget.hpp`); where it runs out the
/// test tells nothing (Spent), and the search that gave the budget stops.

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/git_protection/read_budget.hpp"

namespace tarvick::sandbox::git_protection {

/// What git's test makes of a path.
struct GitVerdict {
  enum Kind {
    /// Not a repository to git.
    No,
    /// A repository: `git_directory` holds its git directory.
    Yes,
    /// This process could not read what the test needs: `error` (an errno)
    /// met at `where`. It counts as a repository all the same.
    Unreadable,
    /// The budget ran out before the test could tell: nothing is known.
    Spent,
  };
  Kind kind = No;
  /// The git directory with every symbolic link resolved (Yes only).
  std::string git_directory;
  int error = 0;
  std::string where;
  /// Whether git goes on to test the directory holding this `.git` as a
  /// bare repository (`read_git_entry` only, and never with Yes).
  bool falls_back = false;
};

/// The path a `.git` file's text names, as git reads it (see above); none
/// for a text git refuses. An empty result names the file's own directory.
std::optional<std::string> git_file_target(std::string_view text);

/// Git's test of `path` as a git directory, reading within `budget`.
GitVerdict test_git_directory(const std::string& path, ReadBudget& budget);
/// The same within a budget of its own, for one path.
GitVerdict test_git_directory(const std::string& path);

/// What git's discovery makes of the `.git` entry at `path`, reading within
/// `budget`.
GitVerdict read_git_entry(const std::string& path, ReadBudget& budget);
/// The same within a budget of its own, for one path.
GitVerdict read_git_entry(const std::string& path);

/// The common directory of the git directory `git_directory` (where its
/// hooks and configuration live): where its `commondir` file leads,
/// resolved, else itself; none when git stops at it (an empty `commondir`,
/// or one leading nowhere). Where the test cannot tell (a `commondir` past
/// the bound, or unreadable here), what it can read of it, else the git
/// directory itself. None too where `budget` runs out first.
std::optional<std::string> common_directory(const std::string& git_directory, ReadBudget& budget);
std::optional<std::string> common_directory(const std::string& git_directory);

}  // namespace tarvick::sandbox::git_protection
