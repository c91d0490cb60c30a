// Starting a worker behind its relay.

#include "worker_client/client/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/process/command.hpp"
#include "common/utf8.hpp"
#include "process_descriptors/close_inherited.hpp"
#include "python_records/records.hpp"
#include "resolver/execution.hpp"
#include "sandbox/runner_exec.hpp"
#include "ssh/preparation/client/remote_preparation.hpp"
#include "target_launch/stderr_copier.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/client/worker_retirement.hpp"
#include "worker_client/client/worker_threads.hpp"

namespace tarvick::worker_client {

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
}

std::vector<std::string> relay_command_line(const std::string& executable, const std::optional<std::string>& relay_program,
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
    if (const auto* resolved = std::get_if<environment::requirements::PythonResolved>(&environment->python)) {
      request.managed_python = resolved->python;
    }
  }
  request.sandbox_settings = client->sandbox_settings;
  request.no_sandbox = client->no_sandbox;
  request.dynamic_environment_resolution = client->dynamic_environment_resolution.load();
  return request;
}

Result<LaunchCommand> local_launch_command(const RelayWorkerRequest& request, const std::string& executable,
                                           pid_t server_pid) {
  std::vector<std::string> relay =
      relay_command_line(executable, request.relay_program, request.worker_program, request.worker_arguments);
  LaunchCommand command;
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  if (request.python) {
    std::visit(
        [&](const auto& choice) {
          using C = std::remove_cvref_t<decltype(choice)>;
          if constexpr (std::is_same_v<C, PythonSelection::Managed>) {
            variables.emplace_back("RETICULATE_PYTHON", "managed");
            variables.emplace_back("TARVICK_MANAGED_PYTHON",
                                   resolver::managed_python::write_requirement_manifest(choice.manifest));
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
  variables.emplace_back("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION",
                         request.dynamic_environment_resolution ? "1" : "0");
  command.env_changes = variables;
  if (request.no_sandbox) {
    command.program = relay.front();
    command.arguments.assign(relay.begin() + 1, relay.end());
    command.env_changes.emplace_back(std::string(sandbox::kSettingsVariable), std::nullopt);
    return command;
  }
  command.program = executable;
  command.arguments = {"sandbox", "--exit-with-parent", std::to_string(server_pid), "--settings-env",
                       std::string(sandbox::kSettingsVariable), "--"};
  command.arguments.insert(command.arguments.end(), relay.begin(), relay.end());
  json::Object settings = request.sandbox_settings;
  if (Result<void> exported = export_worker_environment(settings, variables); !exported) return std::unexpected(exported.error());
  command.env_changes.emplace_back(std::string(sandbox::kSettingsVariable), json::to_string(json::Value(settings)));
  command.sandboxed_command = std::move(relay);
  command.sandbox_settings = std::move(settings);
  return command;
}

Result<process::Command> runner_launch_command(const LaunchCommand& launch,
                                               const sandbox::installation::VerifiedRunner& runner, pid_t server_pid) {
  Result<process::Command> command =
      sandbox::runner_command(runner.path, launch.sandboxed_command, static_cast<std::uint32_t>(server_pid),
                              std::nullopt, std::string(sandbox::kSettingsVariable), launch.sandbox_settings);
  if (!command) return command;
  // The launch's variables first, as the subcommand inherited them; the
  // runner's own changes (the settings taken out, its configuration and
  // marker put in, preloads removed) after them.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = launch.env_changes;
  changes.insert(changes.end(), command->env_changes.begin(), command->env_changes.end());
  command->env_changes = std::move(changes);
  command->program_fd = runner.fd.get();
  return command;
}

namespace {

/// Gives a started worker up: a commitment still open is refused, and the
/// worker is retired (or only stopped, when a shutdown already retired it).
SpawnFailure abandon_spawn(RelayWorker& worker, Error failure) {
  bool had_sender = send_readiness_commit(*worker.handles.readiness_commit,
                                          ReadinessCommit{ReadinessCommit::Failed{failure.message()}});
  SpawnFailure result{std::move(failure), std::nullopt};
  if (had_sender) {
    std::expected<WorkerOutcome, RetireFailure> retired = retire_worker_io(worker);
    if (retired) {
      result.outcome = std::move(*retired);
    } else {
      result.error = append_stop_failure(std::move(result.error), retired.error().error);
    }
  } else {
    Result<WorkerOutcome> stopped = stop_relay_worker(worker);
    if (stopped) {
      result.outcome = std::move(*stopped);
    } else {
      result.error = append_stop_failure(std::move(result.error), stopped.error());
    }
  }
  return result;
}

SpawnFailure spawn_failure(std::string text) { return SpawnFailure{Error(std::move(text)), std::nullopt}; }

}  // namespace

std::expected<RelayWorker, SpawnFailure> spawn_relay_worker(RelayWorkerRequest request, SpawnKind kind) {
  std::shared_ptr<ClientRecord> client = request.client;
  // A target's worker starts from its launch plan: the owner (or `ssh`)
  // command, the frame it reads first, and what proves its retirement. Its
  // environment travels inside that frame.
  std::optional<target_session::LaunchPlan> plan;
  std::optional<process::Command> launch_command;
  // Held until the child has executed the runner through its descriptor.
  std::shared_ptr<const sandbox::installation::VerifiedRunner> runner;
  if (client->target) {
    // What was prepared for the session lives on the target: its library
    // and interpreter are checked there, by the launcher.
    std::optional<target_launch::ManagedR> managed_r;
    if (request.managed_r) {
      managed_r = ssh::preparation::client::to_wire(resolver::execution::to_remote(*request.managed_r));
    }
    Result<target_session::LaunchPlan> built = target_session::build_launch_command(
        *client->target, request.sandbox_settings, request.no_sandbox, managed_r, request.managed_python, false);
    if (!built) return std::unexpected(SpawnFailure{built.error(), std::nullopt});
    plan = std::move(*built);
    launch_command = std::move(plan->command);
  } else {
    Result<LaunchCommand> launch = local_launch_command(request, client->executable, ::getpid());
    if (!launch) return std::unexpected(SpawnFailure{launch.error(), std::nullopt});
    launch_command.emplace(launch->program);
    launch_command->args = launch->arguments;
    launch_command->env_changes = launch->env_changes;
    // A sandboxed start runs the private runner itself from the installation
    // this process checked (once, then only looked at), instead of starting
    // this large executable again to check and become it. When the check
    // fails, the `sandbox` subcommand runs as before and says why.
    if (!request.no_sandbox && client->installation_check) {
      if (auto checked = client->installation_check->runner()) {
        if (Result<process::Command> direct = runner_launch_command(*launch, **checked, ::getpid())) {
          runner = std::move(*checked);
          launch_command = std::move(*direct);
        }
      }
    }
  }
  process::Command& command = *launch_command;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  // Passed on to the server's standard error by the copier, which also
  // keeps its end for a start that fails.
  command.stderr_mode = process::Stdio::Pipe;
  command.pre_exec.push_back(process_descriptors::close_inherited_pre_exec);
  // A local worker's tree (with its relay and sandbox) gets a bound on its
  // processes where this server may make one, so that a fork storm in a cell
  // stops there. A target's worker runs elsewhere; its launcher bounds it.
  std::optional<process::PidsCgroup> pids_bound =
      client->target ? std::nullopt : process::PidsCgroup::create(process::kWorkerPidsLimit);
  if (pids_bound) command.pre_exec.push_back(pids_bound->join_step());

  IoResult<Pipe> notice = make_pipe();
  if (!notice) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to create launcher exit notification: {}", notice.error().message())));
  }
  IoResult<process::Child> child = process::spawn(command);
  if (!child) return std::unexpected(spawn_failure(fmt::format("failed to launch worker relay: {}", child.error().message())));
  UniqueFd relay_stdin = std::move(child->stdin_pipe);
  UniqueFd relay_stdout = std::move(child->stdout_pipe);
  UniqueFd launcher_stderr = std::move(child->stderr_pipe);
  if (!relay_stdin || !relay_stdout || !launcher_stderr) {
    throw InvariantViolation("piped worker relay streams should be available");
  }

  const target_kind::TargetKind* plan_kind = plan ? &target_session::launch_kind(plan->record) : nullptr;
  Result<WorkerLauncher> launcher =
      WorkerLauncher::start(std::move(*child), request.no_sandbox, plan_kind, std::move(notice->write_end));
  if (!launcher) {
    return std::unexpected(spawn_failure(fmt::format("failed to monitor worker relay: {}", launcher.error().message())));
  }
  auto launcher_cell = std::make_shared<LauncherCell>(std::move(*launcher));
  if (pids_bound) launcher_cell->pids_bound.emplace(std::move(*pids_bound));
  // Senders write commands to it themselves while its writer idles, and must never wait.
  if (IoResult<void> set = set_nonblocking(relay_stdin.get()); !set) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to configure worker relay stdin: {}", set.error().message())));
  }
  UniqueFd monitor(::fcntl(relay_stdout.get(), F_DUPFD_CLOEXEC, 3));
  if (!monitor) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to monitor worker relay stdout: {}", os_error_text(errno))));
  }
  // The copier stops at the launcher's exit like the event reader, so it
  // gets its own copy of the notification.
  UniqueFd stderr_notice(::fcntl(notice->read_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!stderr_notice) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to monitor worker relay stderr: {}", os_error_text(errno))));
  }

  auto [dispatcher_sender, dispatcher_receiver] = DispatcherChannel::create();
  auto [relay_queue, relay_receiver] = RelayCommandChannel::create();
  auto relay_input = std::make_shared<RelayInputState>();
  RelayCommandSender relay_sender(std::move(relay_queue), relay_input);
  auto [readiness_sender, readiness_receiver] = Channel<Result<void>>::create();
  auto [commit_sender, commit_receiver] = ReadinessCommitChannel::create();

  RelayWorker worker;
  worker.handles.commands = CommandSenders{relay_sender, dispatcher_sender};
  worker.handles.operation_state = new_operation_state();
  worker.handles.interrupts = std::make_shared<InterruptState>();
  worker.handles.shutdown_state = std::make_shared<ShutdownRecord>();
  worker.handles.readiness_commit = std::make_shared<ReadinessCommitSlot>();
  worker.handles.readiness_commit->sender = std::move(commit_sender);
  worker.handles.launcher = launcher_cell;
  worker.stdin_sender = worker.handles.commands;

  ThreadRecord threads;
  auto stderr_state = std::make_shared<target_launch::LauncherStderr>();
  threads.stderr_copier = target_launch::start_launcher_stderr_copier(
      std::move(launcher_stderr), std::move(stderr_notice), STDERR_FILENO, stderr_state);
  threads.writer_senders = CommandSenders{relay_sender, dispatcher_sender};
  std::optional<LaunchBootstrap> bootstrap;
  std::optional<LaunchStream> stream;
  if (plan) {
    bootstrap = LaunchBootstrap{std::string(plan_kind->label), std::move(plan->first_frame)};
    worker.launch_plan = TargetLaunch{plan->record, plan->retirement};
    stream = LaunchStream{*worker.launch_plan, transcript_recorder(*client)};
  }
  threads.writer = start_relay_command_writer(std::move(relay_receiver), std::move(relay_stdin),
                                              std::move(relay_input), dispatcher_sender, std::move(bootstrap));
  threads.reader = start_relay_event_reader(std::move(relay_stdout), std::move(notice->read_end), dispatcher_sender,
                                            std::move(stream));
  DispatcherSetup setup{std::move(dispatcher_receiver),
                        worker.handles.operation_state,
                        worker.handles.commands,
                        client->output,
                        {},
                        client,
                        request.session,
                        client->environment_services,
                        std::move(readiness_sender),
                        std::move(commit_receiver),
                        worker.handles.interrupts,
                        worker.handles.shutdown_state,
                        std::move(stderr_state)};
  threads.dispatcher = start_dispatcher(std::move(setup));
  threads.stdout_monitor = std::move(monitor);
  worker.threads = std::move(threads);
  relay_sender.reset();
  dispatcher_sender.reset();

  WorkerShutdownHandle handle = worker.shutdown_handle();
  Result<void> committed = kind == SpawnKind::Session ? lifecycle::commit_readiness(*client, request.session, handle)
                                                      : lifecycle::commit_restart_readiness(*client, handle);
  if (!committed) return std::unexpected(abandon_spawn(worker, committed.error()));

  std::optional<Result<void>> ready;
  if (plan) {
    // A target that never answers (a stuck owner, a silent container) must
    // not hold the start for ever.
    if (readiness_receiver.receive_until(Clock::now() + kTargetReadinessDeadline, ready) ==
        Channel<Result<void>>::Outcome::TimedOut) {
      return std::unexpected(abandon_spawn(worker, Error("target connection/bootstrap deadline exceeded")));
    }
  } else {
    ready = readiness_receiver.receive();
  }
  if (!ready) return std::unexpected(abandon_spawn(worker, Error("worker event dispatcher stopped before readiness")));
  if (!*ready) return std::unexpected(abandon_spawn(worker, ready->error()));

  if (kind == SpawnKind::Restart) {
    if (Result<void> finished = lifecycle::finish_restart(*client, request.session); !finished) {
      return std::unexpected(abandon_spawn(worker, finished.error()));
    }
  }
  if (!send_readiness_commit(*worker.handles.readiness_commit, ReadinessCommit{ReadinessCommit::Committed{}})) {
    return std::unexpected(abandon_spawn(worker, Error("worker stopped before readiness was committed")));
  }
  {
    auto guard = launcher_cell->mutex.lock();
    if (guard.poisoned()) return std::unexpected(abandon_spawn(worker, Error("worker child lock poisoned")));
    launcher_cell->launcher.ready = true;
  }
  return worker;
}

}  // namespace tarvick::worker_client
