#pragma once
/// The repository ledger: the git paths the sandbox kept read-only at a
/// start, each with what it was then, and the directories the search could
/// not read. A later start binds those paths again first, whatever its own
/// search reaches, and tells what changed since (see `changes.hpp`).
///
/// One text, two homes: the project's record (see `record.hpp`),
/// which every server of the project reads, and the memory file through
/// which a server hands its own memory to each runner it starts and takes
/// back what the runner found and has to tell. The runner inherits that file
/// and closes it before bubblewrap starts: no sandboxed process ever holds
/// it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "sandbox/git_protection/path_kind.hpp"

namespace tarvick::sandbox::git_protection {

/// A path kept read-only at a start (or one that led to such a path), and
/// what it was then.
struct RememberedPath {
  std::string path;
  /// The file at `path` itself, links not followed (present paths only).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// Where the path led: the git directory a repository's entry is or names
  /// (a `.git` file, link or directory, a bare repository), or where a
  /// configured path through a symbolic link ends.
  std::optional<std::string> leads_to;
  GitPathKind kind = GitPathKind::Repository;
  /// Whether it was there, reached without a link, at that start; one that
  /// was not is remembered to be bound first when it comes back, and told.
  bool present = true;
  /// A hooks directory or included file that held nothing (an empty
  /// directory or file, as a placeholder is): nothing of it can run.
  bool empty = false;
  /// Whether that start left it unbound where it should have been bound
  /// (cut by a bound, unreachable, or not bindable): a cell could write it
  /// during that run, so the next start tells of it too.
  bool unbound = false;
  /// Which start last left it unbound (0: none known), kept while the path
  /// is remembered: a fact about the project, not of one server's memory.
  /// A server whose own memory holds another mark for the path has not
  /// told that start's gap, and tells it.
  std::uint64_t mark = 0;
  friend bool operator==(const RememberedPath&, const RememberedPath&) = default;
};

struct Ledger {
  std::vector<RememberedPath> paths;
  /// The directories (or `.git` entries) the search could not read.
  std::vector<std::string> unreadable;
  /// How many paths were not kept for want of room (see kLedgerLimit),
  /// counted while the ledger stays full: those paths are not bound first
  /// when they come back.
  std::uint64_t dropped = 0;
  /// What the start that wrote it has to tell (the runner's report only).
  std::vector<std::string> notices;
  /// Whether a start wrote it: a server's memory before its first start
  /// holds nothing to tell changes against.
  bool known = false;
  /// The workspace whose record it is (the record only; none in one an
  /// earlier version wrote): a project moved or copied carries its record.
  std::string workspace;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

/// The most paths, and the most unreadable directories, a ledger keeps: the
/// paths of one start are bounded by the search, and those remembered but
/// no longer there are kept only up to this.
inline constexpr std::size_t kLedgerLimit = 4096;

/// More than any ledger of kLedgerLimit paths of PATH_MAX bytes: a longer
/// text is no ledger.
inline constexpr std::size_t kLedgerTextLimit = 64 * 1024 * 1024;

/// Reads the whole file `fd` from its start (without moving its offset,
/// which the server and the runner share).
Result<Ledger> read_ledger(int fd);

/// Replaces the contents of `fd` with the ledger.
Result<void> write_ledger(int fd, const Ledger& ledger);

/// The ledger's text, as the file holds it, and its reading: a server hands
/// the same text to a runner on a target, which has no file of the server's.
std::string ledger_text(const Ledger& ledger);
Result<Ledger> parse_ledger(std::string_view text);

/// The whole text of the file `fd` (at most kLedgerTextLimit bytes), read
/// from its start without moving its offset; and its replacement.
Result<std::string> read_ledger_text(int fd);
Result<void> write_ledger_text(int fd, std::string_view text);

}  // namespace tarvick::sandbox::git_protection
