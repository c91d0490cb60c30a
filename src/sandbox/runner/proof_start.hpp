#pragma once
/// The proof a start makes before anything runs: the server's start, the
/// standalone command's and a target's launcher run the host's
/// `/usr/bin/true`, alone, under the settings of the start to come, so that
/// a sandbox that cannot be made (bubblewrap, namespaces, mounts, the
/// seccomp filter) fails early and clearly. That program writes nothing, so
/// its start needs none of what keeps a writable path's repositories from
/// what runs there: it binds the workspace's protected names as every start
/// does, and so fails where one would, but searches for no repository and
/// waits for no lock held elsewhere. The start that runs the command after
/// it does all of that, once.
///
/// Nothing marks a start as a proof but its command: no setting, no
/// variable, nothing of the project's configuration or of a policy, which a
/// cell could write for a later start. Whoever makes a start one gains
/// nothing by it: it runs that program and nothing else, with no variable
/// that could make it load a library of someone else's. A start that keeps
/// a server's ledger is never one, nor is a start where the program or
/// what it leads to lies in a writable path (a cell could have put its own
/// there).

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

/// The one program a proof runs, with no argument.
inline constexpr std::string_view kProofProgram = "/usr/bin/true";

enum class StartKind {
  /// The command may be anything: every protection applies.
  Run,
  /// Only the proof program runs (see above).
  Proof,
};

/// What a start of `command` under `config` is.
StartKind start_kind(const RunnerConfig& config, const std::vector<std::string>& command);

}  // namespace tarvick::sandbox::runner
