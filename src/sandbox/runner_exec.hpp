#pragma once
/// The body of the `sandbox` subcommand once its options are read: verify
/// the installation, then become the private runner, handing it the settings
/// completed with their lifecycle section.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/process/command.hpp"

namespace tarvick::sandbox {

/// The variable that carries prepared settings to the `sandbox` subcommand,
/// and the one that carries the runner configuration to the runner.
inline constexpr std::string_view kSettingsVariable = "TARVICK_SANDBOX_SETTINGS";
inline constexpr std::string_view kConfigVariable = "TARVICK_SANDBOX_CONFIG";
inline constexpr std::string_view kMarkerVariable = "TARVICK_SANDBOX";

/// The longest "NAME=VALUE" string (with its terminating NUL) that the
/// system passes to a started program.
inline constexpr std::size_t kEnvironmentStringLimit = 131072;

/// Refuses settings text that would not fit in variable `name`, before a
/// start would fail with E2BIG.
Result<void> check_fits_environment(std::string_view name, std::string_view text);

/// The runner configuration: the settings, then `version` 2 and
/// `lifecycle` (a private TMPDIR; with an owner, its pid and retirement on
/// SIGTERM; with a repository ledger, the descriptor the runner inherits it
/// on, and, without `project_record`, that the project's record is not the
/// runner's to keep), replacing keys of those names.
json::Object runner_configuration(json::Object settings, std::optional<std::uint32_t> owner,
                                  std::optional<int> repository_ledger = std::nullopt, bool project_record = true);

/// The runner's command line and environment changes, without the program
/// descriptor. A repository ledger goes into the configuration the runner
/// is given here (not into one named by `config_env`).
Result<process::Command> runner_command(const std::string& runner_path, const std::vector<std::string>& command,
                                        std::optional<std::uint32_t> owner,
                                        const std::optional<std::string>& config_env,
                                        const std::optional<std::string>& settings_env, json::Object settings,
                                        std::optional<int> repository_ledger = std::nullopt,
                                        bool project_record = true);

/// Replaces this process with the verified runner; returns only an error.
Error exec_private_runner(const std::vector<std::string>& command, std::optional<std::uint32_t> exit_with_parent,
                          const std::optional<std::string>& config_env, const std::optional<std::string>& settings_env,
                          json::Object settings);

}  // namespace tarvick::sandbox
