#pragma once
/// The repository ledger: the git paths the runners of one server kept
/// read-only, each with what it was then, so that a later start of the same
/// server binds them again whatever its own search reaches, and tells when
/// one of them was replaced or now leads elsewhere. The server keeps it in
/// its memory and hands it to each runner in a memory file that the runner
/// inherits and closes before bubblewrap starts; the runner writes it back
/// there, with the notices of its start, before the sandbox exists. No
/// sandboxed process ever holds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvick::sandbox::runner {

/// A path kept read-only at a start (or one that led to such a path), and
/// what it was then.
struct RememberedPath {
  std::string path;
  /// The file at `path` itself, links not followed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// Where the path led: the git directory a `.git` file or link names, or
  /// where a configured path through a symbolic link ends.
  std::optional<std::string> leads_to;
  friend bool operator==(const RememberedPath&, const RememberedPath&) = default;
};

struct Ledger {
  std::vector<RememberedPath> paths;
  /// What the start that wrote it has to tell (the runner's report only).
  std::vector<std::string> notices;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

/// The most paths a ledger keeps: the paths of one start are bounded by the
/// search, and those remembered but no longer there are kept only up to this.
inline constexpr std::size_t kLedgerLimit = 2048;

/// Reads the whole memory file `fd` from its start (without moving its
/// offset, which the server and the runner share).
Result<Ledger> read_ledger(int fd);

/// Replaces the contents of `fd` with the ledger.
Result<void> write_ledger(int fd, const Ledger& ledger);

}  // namespace tarvick::sandbox::runner
