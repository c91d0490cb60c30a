#pragma once
/// The paths a server's earlier starts kept read-only (its ledger) against
/// what is there now: which one was replaced or now leads elsewhere, and
/// the ledger a start leaves for the next one.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/runner/repository_ledger.hpp"

namespace tarvick::sandbox::runner {

/// A path as it is now, without following a symbolic link anywhere on it.
struct PathState {
  enum Kind { Absent, Present, ThroughLink } kind = Absent;
  struct stat status {};
  /// The open directory holding it (Present only).
  UniqueFd parent;
};

PathState state_of(const std::string& path);

/// The notice for a remembered path that is not what it was: replaced by
/// another file, or leading elsewhere (a link on its way, a `.git` file's
/// git directory). None when it is what it was, or not there at all.
std::optional<std::string> change_since(const RememberedPath& entry);

/// The ledger after a start that bound `bound` (now present): each bound
/// path and pointer with what it is now, then the remembered paths not
/// among them (no longer there), up to kLedgerLimit.
std::vector<RememberedPath> remembered_after(const std::vector<std::string>& bound,
                                             const std::vector<RememberedPath>& pointers,
                                             const std::vector<RememberedPath>& remembered);

}  // namespace tarvick::sandbox::runner
