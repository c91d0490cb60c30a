#pragma once
/// The git protection of one start, from what is remembered to what is
/// told: the server's memory (the ledger file a server's start hands over)
/// and the project's record are read, the writable paths searched, the
/// protected paths made ready to bind, the changes since the last start
/// found, and what this start kept written back to both.
///
/// Only a server's local worker start, which hands over its memory, reads
/// and writes the record: the standalone `sandbox` command searches afresh,
/// and leaves the record to the next worker start; a proof (the preflight
/// before either, see `proof_start.hpp`) neither searches nor waits; a
/// worker start inside a target is handed its server's memory through the
/// launcher, but never the record (the target's
/// workspace may be another machine's view of the project). Changes are told against the server's own memory
/// once it has one (so a record that cannot be written does not make each
/// start tell them again), with each gap the record marks that this memory
/// has not told (a path another server's start left unbound), else against
/// the record; the first start of a
/// project, with neither, records without telling. A record that cannot be
/// read, or is missing while the project's sessions show earlier starts, is
/// no first start: each repository found is told. What leaves paths
/// unprotected for as long as it lasts is told at every start (see
/// `standing_gaps.hpp`).

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "sandbox/git_protection/binding.hpp"
#include "sandbox/git_protection/search.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/runner/proof_start.hpp"

namespace tarvick::sandbox::git_protection {

struct GitProtection {
  /// What to bind read-only, held until the run ends.
  ProtectedPaths guarded;
  /// What to tell, in order.
  std::vector<std::string> notices;
  /// Whether this start keeps the project's record.
  bool keeps_record = false;

  /// What to tell of `moved`, the protected paths the sandbox of `config`
  /// was made without (they moved while it was prepared, after the search
  /// wrote what it kept): each is named (the first few, the rest counted),
  /// and marked as left unbound in the server's memory `memory`, where
  /// there is one, and in the record where this start keeps it, so that the
  /// next start tells of them too; also what of that could not be written.
  std::vector<std::string> tell_moved(const runner::RunnerConfig& config, std::optional<int> memory,
                                      const std::vector<std::string>& moved) const;
};

/// Protects the git paths of `config`. `memory` is the server's ledger file,
/// written back before this returns. `home` is where `~` in a configured
/// path leads. A proof without a memory holds the workspace's protected
/// names only, takes no lock held elsewhere, and tells nothing.
Result<GitProtection> protect_git_paths(const runner::RunnerConfig& config, std::optional<int> memory,
                                        const std::optional<std::string>& home, const SearchBounds& bounds = {},
                                        runner::StartKind kind = runner::StartKind::Run);

}  // namespace tarvick::sandbox::git_protection
