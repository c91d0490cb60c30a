#pragma once
/// The protected git paths as they are once a start has made them ready:
/// what the next ledger remembers, and what the changes since the last
/// start are read from (see `changes.hpp`).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/search.hpp"

namespace tarvick::sandbox::git_protection {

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

/// Where the `commondir` of `git_directory` leads: the common directory git
/// takes the configuration and hooks from, or, where git stops at it (it
/// leads nowhere), what it names, resolved; none for an empty one or one
/// that cannot be read.
std::optional<std::string> commondir_leads_to(const std::string& git_directory);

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

/// Each of `remembered` (an anchor is found anew, or forgotten), in its
/// order, then each path `scan` found and each pointer not among them, as
/// it is now, leaving out what the search found beyond a bound. Those of
/// `unbound` (cut by a bound, or not bindable), and those that cannot be
/// reached, are marked as left unbound.
std::vector<PathNow> paths_now(const RepositoryScan& scan, const std::vector<RememberedPath>& remembered,
                               const std::vector<std::string>& unbound = {});

/// The ledger that remembers `now` and what the search could not read,
/// within kLedgerLimit: past it, the paths that are not there are dropped
/// first, and counted in `dropped` with `dropped_before` (those an earlier
/// start dropped) while the ledger is full.
Ledger ledger_of(const std::vector<PathNow>& now, const std::vector<UnreadablePath>& unreadable,
                 std::uint64_t dropped_before = 0);

}  // namespace tarvick::sandbox::git_protection
