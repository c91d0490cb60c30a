#pragma once
/// The protected git paths as they are once a start has made them ready:
/// what the next ledger remembers, and what the changes since the last
/// start are read from (see `git_changes.hpp`).

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/runner/repository_ledger.hpp"
#include "sandbox/runner/repository_paths.hpp"

namespace tarvick::sandbox::runner {

/// A path as it is now, without following a symbolic link anywhere on it.
struct PathState {
  enum Kind {
    Absent,
    Present,
    /// A symbolic link is on the way, or is the path itself.
    ThroughLink,
    /// Something on the way cannot be searched or opened (`error`).
    Unreachable,
  } kind = Absent;
  struct stat status {};
  /// The open directory holding it (Present only).
  UniqueFd parent;
  int error = 0;
};

PathState state_of(const std::string& path);

/// A remembered or found path as it is now: the entry the next ledger
/// keeps (`present` false unless it is there, reached without a link;
/// `leads_to` where it leads now, also through a link), with how it was
/// reached.
struct PathNow {
  RememberedPath entry;
  PathState::Kind state = PathState::Absent;
  int error = 0;
  /// Whether git's test of where it leads could not read what it needs
  /// (told as unreadable): no change is read from that.
  bool unread = false;
};

/// Each path `scan` found (those bound first) and each pointer, then each
/// of `remembered` not among them (an anchor no longer found is
/// forgotten), as it is now.
std::vector<PathNow> paths_now(const RepositoryScan& scan, const std::vector<RememberedPath>& remembered);

/// The ledger that remembers `now` and what the search could not read,
/// within kLedgerLimit.
Ledger ledger_of(const std::vector<PathNow>& now, const std::vector<UnreadablePath>& unreadable);

}  // namespace tarvick::sandbox::runner
