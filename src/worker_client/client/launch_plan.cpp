// The launch plan of a worker start: the relay's local command line with its
// environment, or the target session's plan.

#include "worker_client/client/launch_plan.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>

#include "common/json/writer.hpp"
#include "common/process/command.hpp"
#include "python_records/records.hpp"
#include "resolver/execution.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/runner_exec.hpp"
#include "ssh/preparation/client/remote_preparation.hpp"

namespace tarvick::worker_client::client {

namespace {
/// reticulate's switch between its own managed environment and the
/// interpreter it discovers; a value the user set is kept.
constexpr std::string_view kAmbientPythonVariable = "RETICULATE_USE_MANAGED_VENV";

/// Whether the user chose reticulate's switch for this worker: among the
/// sandbox's configured variables, or in the server's environment when the
/// worker inherits it.
bool ambient_python_switch_chosen(const RelayWorkerRequest& request) {
  bool inherits = true;
  if (!request.no_sandbox) {
    const json::Value* inherit = json::find_member(request.sandbox_settings, "inherit_environment");
    inherits = !(inherit && inherit->is(json::Kind::Boolean) && !inherit->as_bool());
    const json::Value* configured = json::find_member(request.sandbox_settings, "environment");
    if (configured && configured->find(kAmbientPythonVariable)) return true;
  }
  return inherits && std::getenv(std::string(kAmbientPythonVariable).c_str()) != nullptr;
}
}  // namespace

std::vector<std::string> relay_command_line(const std::string& executable,
                                            const std::optional<std::string>& relay_program,
                                            const std::string& worker_program,
                                            const std::vector<std::string>& worker_arguments) {
  std::vector<std::string> line;
  if (relay_program) {
    line.push_back(*relay_program);
  } else {
    line.push_back(executable);
    line.emplace_back("worker-relay");
  }
  line.push_back(worker_program);
  line.insert(line.end(), worker_arguments.begin(), worker_arguments.end());
  return line;
}

RelayWorkerRequest relay_worker_request(const std::shared_ptr<ClientRecord>& client, const SessionToken& session,
                                        const std::optional<SessionEnvironment>& environment) {
  RelayWorkerRequest request;
  request.relay_program = client->relay_program;
  request.worker_program = client->worker_program;
  request.worker_arguments = client->worker_arguments;
  request.client = client;
  request.session = session;
  if (environment) {
    request.python = worker_python_selection(*environment);
    request.managed_r = environment->current_r;
    if (const auto* resolved = std::get_if<requirements::PythonResolved>(&environment->python)) {
      request.managed_python = resolved->python;
    }
  }
  request.sandbox_settings = client->sandbox_settings;
  request.no_sandbox = client->no_sandbox;
  request.repository_ledger = client->repository_ledger;
  request.dynamic_environment_resolution = client->dynamic_environment_resolution.load();
  request.resolution_turned_off = client->resolution_turned_off;
  return request;
}

namespace {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The variables the relay and its worker get for the request's Python, R
/// and dynamic resolution.
Result<EnvChanges> relay_variables(const RelayWorkerRequest& request) {
  EnvChanges variables;
  if (request.python) {
    std::visit(
        [&](const auto& choice) {
          using C = std::remove_cvref_t<decltype(choice)>;
          if constexpr (std::is_same_v<C, PythonSelection::Managed>) {
            variables.emplace_back("RETICULATE_PYTHON", "managed");
            variables.emplace_back("TARVICK_MANAGED_PYTHON",
                                   python_records::write_requirement_manifest(choice.manifest));
          } else if constexpr (std::is_same_v<C, PythonSelection::Interpreter>) {
            variables.emplace_back("RETICULATE_PYTHON", choice.path);
            variables.emplace_back("TARVICK_MANAGED_PYTHON", std::nullopt);
          } else {
            variables.emplace_back("RETICULATE_PYTHON", std::nullopt);
            variables.emplace_back("TARVICK_MANAGED_PYTHON", std::nullopt);
            // Neither managed nor selected: Python cells run in the ambient
            // interpreter. Left alone, reticulate would try to download a
            // tool to build its own environment, which fails offline.
            if (!ambient_python_switch_chosen(request)) {
              variables.emplace_back(std::string(kAmbientPythonVariable), "no");
            }
          }
        },
        request.python->choice);
  }
  if (request.managed_r) {
    std::error_code error;
    if (!std::filesystem::exists(request.managed_r->library, error)) {
      return fail(fmt::format("resolved R library `{}` no longer exists", request.managed_r->library));
    }
    variables.emplace_back("R_LIBS", request.managed_r->r_libs);
  }
  const char* resolution = request.dynamic_environment_resolution ? "1" : request.resolution_turned_off ? "off" : "0";
  variables.emplace_back("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", resolution);
  return variables;
}

}  // namespace

Result<LaunchPlan> local_launch_plan(const RelayWorkerRequest& request, const std::string& executable, pid_t server_pid,
                                     const VerifiedRunnerSource& verified_runner) {
  std::vector<std::string> relay =
      relay_command_line(executable, request.relay_program, request.worker_program, request.worker_arguments);
  Result<EnvChanges> variables = relay_variables(request);
  if (!variables) return std::unexpected(variables.error());
  if (request.no_sandbox) {
    process::Command command(relay.front());
    command.args.assign(relay.begin() + 1, relay.end());
    command.env_changes = std::move(*variables);
    command.env_remove(std::string(sandbox::kSettingsVariable));
    return LaunchPlan{std::move(command), nullptr, std::nullopt, UniqueFd()};
  }
  json::Object settings = request.sandbox_settings;
  if (Result<void> exported = export_worker_environment(settings, *variables); !exported) {
    return std::unexpected(exported.error());
  }
  LaunchPlan plan{sandbox::launch::wrap_command(executable, server_pid, json::to_string(json::Value(settings)), relay,
                                                std::move(*variables)),
                  nullptr, std::nullopt, UniqueFd()};
  // A sandboxed start runs the private runner itself from the installation
  // this process checked (once, then only looked at), instead of starting
  // this large executable again to check and become it. When the check
  // fails, the `sandbox` subcommand runs as before and says why.
  // Only the runner started here reads the server's repository ledger: the
  // subcommand would not pass it on.
  if (verified_runner) {
    if (std::shared_ptr<const sandbox::installation::VerifiedRunner> runner = verified_runner()) {
      UniqueFd ledger;
      if (request.repository_ledger) {
        Result<UniqueFd> exchange = request.repository_ledger->exchange();
        if (!exchange) return std::unexpected(exchange.error());
        ledger = std::move(*exchange);
      }
      std::optional<int> ledger_fd = ledger ? std::optional(ledger.get()) : std::nullopt;
      if (Result<process::Command> direct =
              sandbox::launch::verified_runner_command(plan.command, relay, settings, *runner, server_pid, ledger_fd)) {
        plan.command = std::move(*direct);
        plan.runner = std::move(runner);
        plan.repository_ledger = std::move(ledger);
      }
    }
  }
  return plan;
}

Result<LaunchPlan> build_launch_plan(const RelayWorkerRequest& request) {
  const ClientRecord& client = *request.client;
  if (client.target) {
    // What was prepared for the session lives on the target: its library
    // and interpreter are checked there, by the launcher.
    std::optional<launch_protocol::ManagedR> managed_r;
    if (request.managed_r) {
      managed_r = ssh::preparation::client::to_wire(resolver::execution::to_remote(*request.managed_r));
    }
    // The server's memory of its target goes along with a sandboxed start.
    std::optional<std::string> ledger;
    if (request.repository_ledger && !request.no_sandbox) ledger = request.repository_ledger->text();
    return target_session::build_launch_command(*client.target, request.sandbox_settings, request.no_sandbox, managed_r,
                                                request.managed_python, request.dynamic_environment_resolution, false,
                                                ledger);
  }
  VerifiedRunnerSource verified_runner;
  if (!request.no_sandbox && client.installation_check) {
    verified_runner =
        [check = client.installation_check]() -> std::shared_ptr<const sandbox::installation::VerifiedRunner> {
      Result<std::shared_ptr<const sandbox::installation::VerifiedRunner>> checked = check->runner();
      if (!checked) return nullptr;
      return std::move(*checked);
    };
  }
  return local_launch_plan(request, client.executable, ::getpid(), verified_runner);
}

}  // namespace tarvick::worker_client::client
