#pragma once
/// The configured paths held from their check on. The git search and the
/// lock wait after the check may take seconds, in which another server's
/// cell could swap a name for a link; each path is bound from the
/// descriptor that held it, so that what is bound is what was checked.

#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

struct HeldConfiguredPaths {
  /// One for each configured path, in order, under its normalised name: a
  /// writable one reached without a link, a read-only one as the system's
  /// lookup reaches it (-1 where it did not exist, as bubblewrap's
  /// `--ro-bind-try` leaves it out). None for a read-only path reached
  /// through a link: bubblewrap binds a descriptor only where the name in
  /// the sandbox is no link, so that one is bound by name and shows what the
  /// link leads to, read-only.
  std::vector<std::optional<RunFacts::HeldBind>> binds;
  /// The descriptors, held for as long as the run lives.
  std::vector<UniqueFd> fds;
};

/// Holds the paths of `config`, refusing a writable path that does not
/// exist or passes through a link, and a read-only one the lookup cannot
/// reach for another cause than its absence.
Result<HeldConfiguredPaths> hold_configured_paths(const RunnerConfig& config);

}  // namespace tarvick::sandbox::runner
