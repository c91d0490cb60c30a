// Starting a worker behind its relay, step by step: the plan's command
// prepared, the launcher started and watched, the worker's threads started,
// and the wait for its readiness.

#include "worker_client/client/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/process/command.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/oom_preference.hpp"
#include "common/process/orphans.hpp"
#include "common/process/stderr_copier.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "worker_client/client/worker_retirement.hpp"
#include "worker_client/client/worker_threads.hpp"

namespace tarvick::worker_client::client {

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

/// Pipes the command's standard streams (its standard error is passed on to
/// the server's by the copier, which also keeps its end for a start that
/// fails) and keeps this process's descriptors from it, but for the plan's
/// repository ledger. A local worker's tree
/// (with its relay and sandbox) gets a bound on its processes where this
/// server may make one, so that a fork storm in a cell stops there; a
/// target's worker runs elsewhere, and its launcher bounds it.
///
/// A local worker's tree is also handed to this server when its relay is
/// killed outright (the server becomes their subreaper), so that what had
/// left the worker's process group is ended with the worker
/// (`end_local_leftovers`) instead of outliving the session. A sandboxed
/// one is the kernel's first choice when memory runs out from its start:
/// set here, outside the sandbox, since nothing inside can write /proc
/// (and no cell can lower it again for the same reason). Without the
/// sandbox the relay sets it for the worker.
std::optional<process::PidsCgroup> prepare_command(LaunchPlan& plan, bool on_target, bool no_sandbox) {
  process::Command& command = plan.command;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.pre_exec.push_back(process::close_inherited_pre_exec);
  if (plan.repository_ledger) {
    // The runner alone inherits the ledger; it closes it before the sandbox
    // is made.
    command.pre_exec.push_back(
        [fd = plan.repository_ledger.get()]() -> int { return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno; });
  }
  if (on_target) return std::nullopt;
  (void)process::become_subreaper();
  if (!no_sandbox) command.pre_exec.push_back(process::oom_preference_step());
  std::optional<process::PidsCgroup> pids_bound = process::PidsCgroup::create(process::machine_worker_pids_limit());
  if (pids_bound) command.pre_exec.push_back(pids_bound->join_step());
  return pids_bound;
}

/// A started launcher, watched, with the descriptors its worker's threads
/// take over.
struct StartedLauncher {
  /// Non-blocking: senders write commands to it themselves while its writer
  /// idles, and must never wait.
  UniqueFd relay_stdin;
  UniqueFd relay_stdout;
  UniqueFd launcher_stderr;
  /// Readable once the launcher has exited: the event reader's, and the
  /// standard error copier's copy (it stops at that exit too).
  UniqueFd exit_notice;
  UniqueFd stderr_exit_notice;
  /// A duplicate of the relay's standard output, polled for hang-up.
  UniqueFd stdout_monitor;
  /// Last, so that a start given up retires the launcher before its streams
  /// close.
  std::shared_ptr<LauncherCell> cell;
};

/// Starts the plan's prepared command and watches it as the worker's
/// launcher; a start that fails after the launcher is watched retires it.
std::expected<StartedLauncher, SpawnFailure> start_launcher(const LaunchPlan& plan, bool no_sandbox,
                                                            std::optional<process::PidsCgroup> pids_bound) {
  IoResult<Pipe> notice = make_pipe();
  if (!notice) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to create launcher exit notification: {}", notice.error().message())));
  }
  IoResult<process::Child> child = process::spawn(plan.command);
  if (!child) return std::unexpected(spawn_failure(fmt::format("failed to launch worker relay: {}", child.error().message())));
  StartedLauncher started;
  started.relay_stdin = std::move(child->stdin_pipe);
  started.relay_stdout = std::move(child->stdout_pipe);
  started.launcher_stderr = std::move(child->stderr_pipe);
  if (!started.relay_stdin || !started.relay_stdout || !started.launcher_stderr) {
    throw InvariantViolation("piped worker relay streams should be available");
  }

  const target_kind::TargetKind* plan_kind =
      plan.target ? &target_session::launch_kind(plan.target->record) : nullptr;
  Result<WorkerLauncher> launcher =
      WorkerLauncher::start(std::move(*child), no_sandbox, plan_kind, std::move(notice->write_end));
  if (!launcher) {
    return std::unexpected(spawn_failure(fmt::format("failed to monitor worker relay: {}", launcher.error().message())));
  }
  started.cell = std::make_shared<LauncherCell>(std::move(*launcher));
  if (pids_bound) started.cell->pids_bound.emplace(std::move(*pids_bound));
  if (IoResult<void> set = set_nonblocking(started.relay_stdin.get()); !set) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to configure worker relay stdin: {}", set.error().message())));
  }
  started.stdout_monitor = UniqueFd(::fcntl(started.relay_stdout.get(), F_DUPFD_CLOEXEC, 3));
  if (!started.stdout_monitor) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to monitor worker relay stdout: {}", os_error_text(errno))));
  }
  started.stderr_exit_notice = UniqueFd(::fcntl(notice->read_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!started.stderr_exit_notice) {
    return std::unexpected(
        spawn_failure(fmt::format("failed to monitor worker relay stderr: {}", os_error_text(errno))));
  }
  started.exit_notice = std::move(notice->read_end);
  return started;
}

/// A worker whose threads run, and the channel its readiness comes on.
struct StartedWorker {
  RelayWorker worker;
  Channel<Result<void>>::Receiver readiness;
};

/// Hands the launcher's streams to the worker's threads: the standard error
/// copier, the relay command writer (which writes a target's first frame
/// before anything else), the relay event reader (over a target's launch
/// stream) and the event dispatcher.
StartedWorker start_worker_threads(StartedLauncher launcher, std::optional<target_session::TargetLaunch> target,
                                   const RelayWorkerRequest& request) {
  const std::shared_ptr<ClientRecord>& client = request.client;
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
  worker.handles.launcher = std::move(launcher.cell);
  worker.stdin_sender = worker.handles.commands;

  ThreadRecord threads;
  auto stderr_state = std::make_shared<process::LauncherStderr>();
  threads.stderr_copier = process::start_launcher_stderr_copier(
      std::move(launcher.launcher_stderr), std::move(launcher.stderr_exit_notice), STDERR_FILENO, stderr_state);
  threads.writer_senders = CommandSenders{relay_sender, dispatcher_sender};
  std::optional<LaunchStream> stream;
  if (target) {
    // The worker and the reader keep what confirms the retirement; only the
    // writer needs the first frame.
    worker.target_launch =
        target_session::TargetLaunch{std::string(), target->record, target->retirement, target->repository_ledger};
    stream = LaunchStream{*worker.target_launch, transcript_recorder(*client)};
  }
  threads.writer = start_relay_command_writer(std::move(relay_receiver), std::move(launcher.relay_stdin),
                                              std::move(relay_input), dispatcher_sender, std::move(target));
  threads.reader = start_relay_event_reader(std::move(launcher.relay_stdout), std::move(launcher.exit_notice),
                                            dispatcher_sender, std::move(stream));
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
  threads.stdout_monitor = std::move(launcher.stdout_monitor);
  worker.threads = std::move(threads);
  relay_sender.reset();
  dispatcher_sender.reset();
  return StartedWorker{std::move(worker), std::move(readiness_receiver)};
}

/// Commits the worker to the session (or the restart), waits for its
/// readiness and marks its launcher ready; a failure on the way gives the
/// worker up.
std::expected<RelayWorker, SpawnFailure> await_readiness(StartedWorker started, const RelayWorkerRequest& request,
                                                         SpawnKind kind, bool on_target) {
  RelayWorker& worker = started.worker;
  ClientRecord& client = *request.client;
  WorkerShutdownHandle handle = worker.shutdown_handle();
  Result<void> committed = kind == SpawnKind::Session ? lifecycle::commit_readiness(client, request.session, handle)
                                                      : lifecycle::commit_restart_readiness(client, handle);
  if (!committed) return std::unexpected(abandon_spawn(worker, committed.error()));

  std::optional<Result<void>> ready;
  if (on_target) {
    // A target that never answers (a stuck owner, a silent container) must
    // not hold the start for ever.
    if (started.readiness.receive_until(Clock::now() + kTargetReadinessDeadline, ready) ==
        Channel<Result<void>>::Outcome::TimedOut) {
      return std::unexpected(abandon_spawn(worker, Error("target connection/bootstrap deadline exceeded")));
    }
  } else {
    ready = started.readiness.receive();
  }
  if (!ready) return std::unexpected(abandon_spawn(worker, Error("worker event dispatcher stopped before readiness")));
  if (!*ready) return std::unexpected(abandon_spawn(worker, ready->error()));

  if (kind == SpawnKind::Restart) {
    if (Result<void> finished = lifecycle::finish_restart(client, request.session); !finished) {
      return std::unexpected(abandon_spawn(worker, finished.error()));
    }
  }
  if (!send_readiness_commit(*worker.handles.readiness_commit, ReadinessCommit{ReadinessCommit::Committed{}})) {
    return std::unexpected(abandon_spawn(worker, Error("worker stopped before readiness was committed")));
  }
  LauncherCell& launcher = *worker.handles.launcher;
  {
    auto guard = launcher.mutex.lock();
    if (guard.poisoned()) return std::unexpected(abandon_spawn(worker, Error("worker child lock poisoned")));
    launcher.launcher.ready = true;
  }
  return std::move(worker);
}

}  // namespace

std::expected<RelayWorker, SpawnFailure> spawn_relay_worker(RelayWorkerRequest request, SpawnKind kind) {
  // A target's worker starts from its session's plan: the owner (or `ssh`)
  // command, the frame it reads first, and what proves its retirement. Its
  // environment travels inside that frame. A local plan's verified runner
  // is held until the child has executed it.
  Result<LaunchPlan> plan = build_launch_plan(request);
  if (!plan) return std::unexpected(SpawnFailure{plan.error(), std::nullopt});
  const bool on_target = plan->target.has_value();
  std::shared_ptr<launch_protocol::RepositoryLedgerReport> target_report =
      on_target ? plan->target->repository_ledger : nullptr;
  std::optional<process::PidsCgroup> pids_bound = prepare_command(*plan, on_target, request.no_sandbox);
  std::expected<StartedLauncher, SpawnFailure> launcher =
      start_launcher(*plan, request.no_sandbox, std::move(pids_bound));
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  StartedWorker started = start_worker_threads(std::move(*launcher), std::move(plan->target), request);
  std::expected<RelayWorker, SpawnFailure> worker = await_readiness(std::move(started), request, kind, on_target);
  // The runner wrote the ledger back before it made the sandbox, so before
  // the worker could be ready; a start given up has seen its runner end.
  // On a target, the runner's ledger came back on the launch stream ahead
  // of the worker's readiness.
  std::vector<std::string> notices;
  if (plan->repository_ledger && request.repository_ledger) {
    notices = request.repository_ledger->settle(plan->repository_ledger.get());
  } else if (target_report && request.repository_ledger) {
    if (std::optional<std::string> report = target_report->take()) {
      notices = request.repository_ledger->settle_text(*report);
    }
  }
  for (const std::string& notice : notices) output::append_notice(*request.client->output, notice);
  return worker;
}

}  // namespace tarvick::worker_client::client
