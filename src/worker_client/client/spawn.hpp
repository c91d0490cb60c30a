#pragma once
/// Starting a worker: the relay's command line (direct, or inside the
/// native sandbox: through its verified runner, or the `sandbox` subcommand
/// when the installation check failed, which then reports why), its
/// environment, the process, the launcher
/// record, the worker's threads, its registration with the session
/// lifecycle, and the wait for its readiness.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/process/command.hpp"
#include "sandbox/installation.hpp"
#include "target_launch/worker_environment.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/relay_worker.hpp"

namespace tarvick::worker_client {

struct RelayWorkerRequest {
  std::optional<std::string> relay_program;
  std::string worker_program;
  std::vector<std::string> worker_arguments;
  std::shared_ptr<ClientRecord> client;
  SessionToken session;
  std::optional<PythonSelection> python;
  std::optional<ManagedR> managed_r;
  /// The session's resolved managed Python: a target's launcher hands its
  /// interpreter to the worker, which a local worker asks for instead.
  std::optional<resolver::managed_python::ManagedPython> managed_python;
  json::Object sandbox_settings;
  bool no_sandbox = false;
  bool dynamic_environment_resolution = false;
};

/// The request for a worker of `client`'s current environment.
RelayWorkerRequest relay_worker_request(const std::shared_ptr<ClientRecord>& client, const SessionToken& session,
                                        const std::optional<SessionEnvironment>& environment);

/// The program, arguments and environment changes of a local launch.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  /// Sandboxed: the command the sandbox runs (the relay's) and the settings
  /// it runs under, as the `sandbox` subcommand above receives them.
  std::vector<std::string> sandboxed_command;
  json::Object sandbox_settings;
};
Result<LaunchCommand> local_launch_command(const RelayWorkerRequest& request, const std::string& executable,
                                           pid_t server_pid);

/// Shared with the in-target launcher.
using target_launch::export_worker_environment;

/// The sandboxed launch without the `sandbox` subcommand: the private runner
/// that the subcommand would become, executed from the descriptor its bytes
/// were verified through (`program_fd`), with the same command line and
/// environment, owned by `server_pid`.
Result<process::Command> runner_launch_command(const LaunchCommand& launch,
                                               const sandbox::installation::VerifiedRunner& runner, pid_t server_pid);

/// How long a target's worker may take to become ready.
inline constexpr std::chrono::seconds kTargetReadinessDeadline{30};

/// Which commitment the spawn makes once the worker is ready.
enum class SpawnKind { Session, Restart };

struct SpawnFailure {
  Error error;
  std::optional<WorkerOutcome> outcome;
};
/// Starts the worker and waits (holding no lock) until it is ready, or
/// until the start failed and everything it made was retired.
std::expected<RelayWorker, SpawnFailure> spawn_relay_worker(RelayWorkerRequest request,
                                                             SpawnKind kind = SpawnKind::Session);

}  // namespace tarvick::worker_client
