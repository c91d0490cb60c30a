/*
 * Builds the command that starts the private runner and replaces the current process with it.
 * exec_private_runner checks the parent, has the installation verified, lets runner_command
 * assemble arguments and environment, and then executes the result. When the caller names no
 * configuration variable, runner_command has runner_configuration complete the settings, and
 * check_fits_environment measures the text before it enters the environment.
 */
#include "sandbox/runner_exec.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "sandbox/installation.hpp"
#include "sandbox/settings.hpp"

namespace tarvick::sandbox {

// Counts the name, the equals sign, the value and the terminating NUL. For TARVICK_SANDBOX_CONFIG,
// 22 characters long, a text of 131048 bytes needs exactly 131072 and fits; one byte more is
// refused.
Result<void> check_fits_environment(std::string_view name, std::string_view text) {
  std::size_t needed = name.size() + 1 + text.size() + 1;
  if (needed <= kEnvironmentStringLimit) return {};
  return fail(fmt::format("sandbox settings of {} bytes do not fit in the environment variable {} (at most {} bytes "
                          "with its name)",
                          text.size(), name, kEnvironmentStringLimit - name.size() - 2));
}

json::Object runner_configuration(json::Object settings, std::optional<std::uint32_t> owner,
                                  std::optional<int> repository_ledger, bool project_record) {
  json::Object lifecycle;
  json::Object private_tmp;
  set_member(private_tmp, "environment", json::Value(json::Array{json::Value::string("TMPDIR")}));
  set_member(lifecycle, "private_tmp", json::Value(std::move(private_tmp)));
  if (owner) {
    set_member(lifecycle, "parent_pid", json::Value(static_cast<std::uint64_t>(*owner)));
    set_member(lifecycle, "sigterm", json::Value::string("retire"));
  }
  if (repository_ledger) {
    set_member(lifecycle, "repository_ledger", json::Value(static_cast<std::uint64_t>(*repository_ledger)));
    // Written only beside a ledger and only when false, so a missing key means either true or no
    // ledger.
    if (!project_record) set_member(lifecycle, "project_record", json::Value(false));
  }
  set_member(settings, "version", json::Value(std::uint64_t{2}));
  set_member(settings, "lifecycle", json::Value(std::move(lifecycle)));
  return settings;
}

// With config_env set, the runner reads that variable as it stands, and settings, owner,
// repository_ledger and project_record go unused. Otherwise the configuration is built here from
// all four.
Result<process::Command> runner_command(const std::string& runner_path, const std::vector<std::string>& command,
                                        std::optional<std::uint32_t> owner,
                                        const std::optional<std::string>& config_env,
                                        const std::optional<std::string>& settings_env, json::Object settings,
                                        std::optional<int> repository_ledger, bool project_record) {
  process::Command runner(runner_path);
  if (settings_env) runner.env_remove(*settings_env);
  std::string config_name = config_env.value_or(std::string(kConfigVariable));
  if (!config_env) {
    std::string text = json::to_string(
        json::Value(runner_configuration(std::move(settings), owner, repository_ledger, project_record)));
    if (auto fits = check_fits_environment(kConfigVariable, text); !fits) {
      return fail(fmt::format("failed to launch private sandbox runner: {}", fits.error().message()));
    }
    runner.env_remove(std::string(kSettingsVariable));
    runner.env(std::string(kConfigVariable), std::move(text));
    runner.env(std::string(kMarkerVariable), "1");
  } else if (*config_env == kConfigVariable) {
    runner.env_remove(std::string(kSettingsVariable));
    runner.env(std::string(kMarkerVariable), "1");
  } else if (*config_env == kSettingsVariable) {
    runner.env_remove(std::string(kConfigVariable));
    runner.env(std::string(kMarkerVariable), "1");
  } else {
    runner.env_remove(std::string(kSettingsVariable));
    runner.env_remove(std::string(kConfigVariable));
    // When the marker variable itself carries the configuration, setting it to "1" would overwrite
    // what the runner is about to read.
    if (*config_env != kMarkerVariable) runner.env(std::string(kMarkerVariable), "1");
  }
  // The dynamic loader would load the libraries these variables name into the runner before its
  // main starts.
  runner.env_remove("DYLD_INSERT_LIBRARIES");
  runner.env_remove("LD_PRELOAD");
  // The runner takes every word after the two dashes as the command, so a word that looks like an
  // option is not read as one of its own.
  runner.arg("--config-env").arg(std::move(config_name)).arg("--");
  for (const std::string& word : command) runner.arg(word);
  return runner;
}

Error exec_private_runner(const std::vector<std::string>& command, std::optional<std::uint32_t> exit_with_parent,
                          const std::optional<std::string>& config_env, const std::optional<std::string>& settings_env,
                          json::Object settings) {
  // A process whose parent has exited gets a new parent, so a mismatch means the owner is gone or
  // never was the parent. The exec keeps both pid and parent, which lets the runner compare
  // parent_pid with its own getppid again.
  if (exit_with_parent && static_cast<pid_t>(*exit_with_parent) != ::getppid()) {
    return Error(fmt::format("sandbox owner {} is not the launcher's current parent", *exit_with_parent));
  }
  auto runner = installation::verify_private_runner();
  if (!runner) return std::move(runner.error());
  auto prepared = runner_command(runner->path, command, exit_with_parent, config_env, settings_env,
                                 std::move(settings));
  if (!prepared) return std::move(prepared.error());
  // Executed through the descriptor its bytes were checked on: a file put
  // at the path since then is never run.
  prepared->program_fd = runner->fd.get();
  // Comes back only on failure. The verified runner is still in scope here, which keeps the
  // descriptor lent to program_fd open up to the exec.
  IoError failure = process::exec_replace(*prepared);
  // Still possible after the size check in runner_command: that measures one string, while the
  // kernel also limits arguments and environment together.
  if (failure.os_code() == E2BIG) {
    return Error(
        "failed to launch private sandbox runner: argument/environment size limit exceeded (E2BIG); reduce the launch "
        "environment or use the private runner descriptor transport");
  }
  return Error(fmt::format("failed to launch private sandbox runner: {}", failure.message()));
}

}  // namespace tarvick::sandbox
