#pragma once
/// Starting a command inside the native sandbox: the wrapper command line
/// (this executable's `sandbox` subcommand around the command), the verified
/// runner's command that stands in for the wrapper, and the
/// preparation at start-up that builds the settings and proves them with a
/// sandboxed run of /usr/bin/true (the runner's proof, see
/// `runner/proof_start.hpp`).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/process/command.hpp"
#include "sandbox/installation.hpp"
#include "sandbox/runner/proof_start.hpp"

namespace tarvick::sandbox::launch {

/// The command of every preflight, which the runner takes for a proof.
inline constexpr std::string_view kPreflightProgram = runner::kProofProgram;

/// How long start-up waits for the preflight before it kills it.
inline constexpr std::chrono::seconds kPreflightLimit{30};

/// `executable sandbox --exit-with-parent {parent} --settings-env
/// TARVICK_SANDBOX_SETTINGS -- command...` with the settings text in that
/// variable, set after `env_changes` (applied first, in order). The started
/// process must be a direct child of `parent`.
process::Command wrap_command(const std::string& executable, pid_t parent, std::string settings_text,
                              const std::vector<std::string>& command,
                              std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {});

/// The verified runner's command for `command` under `settings`, in place
/// of `wrapper` (the `sandbox` subcommand it would become): the wrapper's
/// variables first, as the subcommand inherited them, then the runner's own
/// changes (the settings taken out, its configuration and marker put in,
/// preloads removed), executed from the descriptor its bytes were verified
/// through. `owner` is the process the runner is a direct child of; a
/// repository ledger is the descriptor the runner inherits it on, with
/// whether it keeps the project's record beside it.
Result<process::Command> verified_runner_command(const process::Command& wrapper,
                                                 const std::vector<std::string>& command, const json::Object& settings,
                                                 const installation::VerifiedRunner& runner, pid_t owner,
                                                 std::optional<int> repository_ledger, bool project_record = true);

/// Runs a started preflight to its end: standard input empty, output
/// discarded, standard error kept for the message; the command runs in a
/// process group of its own, which is killed when it has not finished
/// within `limit`. The failure text carries no label.
Result<void> run_preflight(process::Command command, std::chrono::seconds limit);

/// Builds the settings for the current directory; with a configuration
/// label, also runs the preflight under them (failures then read
/// "{label}: {message}").
Result<json::Object> prepare_sandbox_launch(std::optional<std::string> label, json::Object policy,
                                            std::vector<std::string> writable_roots);

}  // namespace tarvick::sandbox::launch
