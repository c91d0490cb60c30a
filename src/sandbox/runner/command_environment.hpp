#pragma once
/// The environment bubblewrap starts the command with: one pure function,
/// so that what a proof's program and a run see can be read (and tested)
/// as a list.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/runner/config.hpp"
#include "sandbox/runner/proof_start.hpp"

namespace tarvick::sandbox::runner {

/// The variable that tells a command it runs in the sandbox.
inline constexpr std::string_view kSandboxMarker = "TARVICK_SANDBOX";

/// The command's variables in the order they are set (a later one of the
/// same name wins): for a run, the runner's own `inherited` ones ("NAME=value"
/// texts) without the configuration variable `config_name` when the
/// configuration inherits, then the configured ones; for either kind, the
/// marker and, with a private temporary directory at `private_tmp`, each
/// variable configured to name it. A proof's program takes none but the last
/// two: no variable may make it load what another chose.
std::vector<std::pair<std::string, std::string>> command_environment(const RunnerConfig& config,
                                                                     std::string_view config_name,
                                                                     const std::vector<std::string_view>& inherited,
                                                                     const std::optional<std::string>& private_tmp,
                                                                     StartKind kind);

}  // namespace tarvick::sandbox::runner
