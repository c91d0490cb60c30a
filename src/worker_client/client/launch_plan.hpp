#pragma once
/// What a worker start launches, built in one place for a local worker and
/// for one on a target: the request taken from the client, and the launch
/// plan made of it. A local worker's plan is the relay's command line with
/// its environment, run directly or inside the native sandbox (through its
/// verified runner, or the `sandbox` subcommand when the installation check
/// failed, which then reports why); a target's plan is its session's.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "launch_protocol/worker_environment.hpp"
#include "sandbox/git_protection/server_memory.hpp"
#include "sandbox/installation.hpp"
#include "target_session/session.hpp"
#include "worker_client/client/client.hpp"

namespace tarvick::worker_client::client {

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
  std::optional<python_records::ManagedPython> managed_python;
  json::Object sandbox_settings;
  /// What the sandboxed starts of this server kept read-only; none without
  /// the native sandbox here.
  std::shared_ptr<sandbox::git_protection::RepositoryLedger> repository_ledger;
  bool no_sandbox = false;
  bool dynamic_environment_resolution = false;
  /// The server was started with dynamic resolution turned off: the worker
  /// gets "off" instead of "0" for `TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION`,
  /// so that what it says of a missing module is why.
  bool resolution_turned_off = false;
};

/// The request for a worker of `client`'s current environment.
RelayWorkerRequest relay_worker_request(const std::shared_ptr<ClientRecord>& client, const SessionToken& session,
                                        const std::optional<SessionEnvironment>& environment);

using target_session::LaunchPlan;

/// Asked for the verified runner once a sandboxed local launch is known;
/// none keeps the `sandbox` subcommand.
using VerifiedRunnerSource = std::function<std::shared_ptr<const sandbox::installation::VerifiedRunner>()>;

/// The plan of a local launch owned by `server_pid`: the relay started
/// directly, or wrapped in the `sandbox` subcommand of `executable`. A
/// runner from `verified_runner` replaces the subcommand: the private runner
/// that the subcommand would become, executed from the descriptor its bytes
/// were verified through, with the same command line and environment (and
/// held by the plan), and with the request's repository ledger in a memory
/// file of the plan's.
Result<LaunchPlan> local_launch_plan(const RelayWorkerRequest& request, const std::string& executable, pid_t server_pid,
                                     const VerifiedRunnerSource& verified_runner = {});

/// The plan of the request's worker start: its target session's, or the
/// local one of this process with the runner the client's installation check
/// verified.
Result<LaunchPlan> build_launch_plan(const RelayWorkerRequest& request);

/// Shared with the in-target launcher.
using launch_protocol::export_worker_environment;

}  // namespace tarvick::worker_client::client
