#pragma once
/// The start-up sequences of the entry point and the body of the
/// standalone `sandbox`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/json/value.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/runner_exec.hpp"
#include "server/worker_client.hpp"
#include "settings/target/records.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::main {

/// The override list: the top-level `--config` values, then the subcommand's.
std::vector<std::string> override_list(const cli::ConfigOverrides& top, const cli::ConfigOverrides& own);

/// Builds the session's worker client from the server's start values; the
/// server then runs its cells on its blocking pool.
using WorkerClientBuilder =
    std::function<Result<std::shared_ptr<worker_client::client::ClientRecord>>(const server::ServerStart&)>;

/// The worker client for the start values: a target's, a custom worker, or
/// R and `uv` discovered on this host under the watch of the MCP input.
Result<std::shared_ptr<worker_client::client::ClientRecord>> default_worker_client(const server::ServerStart& start);
/// Builds the server's runtime on this thread and runs `server::serve` on
/// it, with the worker client `build` makes once the server has read its own
/// settings (the enabled languages), before it answers its client.
Result<void> run_server(server::ServerStart start, const WorkerClientBuilder& build);

/// The subsystems the start-up sequences hand over to; tests replace them.
struct StartSubsystems {
  std::function<Result<json::Object>(std::optional<std::string>, json::Object, std::vector<std::string>)>
      prepare_sandbox_launch = sandbox::launch::prepare_sandbox_launch;
  WorkerClientBuilder build_worker_client = default_worker_client;
  std::function<Result<void>(server::ServerStart, const WorkerClientBuilder&)> serve = run_server;
  std::function<Error(const std::vector<std::string>&, std::optional<std::uint32_t>, const std::optional<std::string>&,
                      const std::optional<std::string>&, json::Object)>
      exec_private_runner = sandbox::exec_private_runner;
};

/// The start-up warning for a restriction that the configuration asks for
/// and the target does not enforce: a Docker target started with
/// `--no-sandbox` runs no native sandbox, and its container joins Docker's
/// bridge network whatever `sandbox.network` says. Nothing when no
/// restriction is asked for or the target enforces it.
std::optional<std::string> unenforced_restriction_warning(const settings::target::Target& target,
                                                          const json::Object& sandbox_settings, bool no_sandbox);

/// The `serve` sequence: configuration, compute-provider and target checks,
/// the sandbox settings (with the warning above, or the one of `--no-sandbox` without
/// any configuration, on standard error), then the
/// server. A failure before the server runs is still told to the MCP client:
/// a server that cannot be built answers `initialize` and rejects the first
/// request with it, then ends with it.
Result<void> run_serve(const cli::ConfigOverrides& top, cli::Serve serve, const StartSubsystems& subsystems = {});

/// The standalone `sandbox`: reads its settings (a configuration or settings
/// variable, or the project configuration with the overrides) and replaces
/// this process with the private runner; returns only on failure.
Error check_standalone_sandbox(const std::vector<std::string>& command, std::optional<std::uint32_t> exit_with_parent,
                               const std::optional<std::string>& config_env,
                               const std::optional<std::string>& settings_env,
                               std::vector<std::string> writable_roots, const std::vector<std::string>& overrides,
                               const StartSubsystems& subsystems = {});

}  // namespace tarvick::main
