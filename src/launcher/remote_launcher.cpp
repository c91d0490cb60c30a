#include "launcher/remote_launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/poll.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/oom_preference.hpp"
#include "common/process/orphans.hpp"
#include "common/process/own_executable.hpp"
#include "common/process/pids_cgroup.hpp"
#include "common/process/reap.hpp"
#include "common/process/stop.hpp"
#include "common/process/wait_status.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "common/utf8.hpp"
#include "docker_sandbox/checks.hpp"
#include "launch_protocol/records.hpp"
#include "launcher/launch_environment.hpp"
#include "common/process/close_inherited.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/runner_exec.hpp"
#include "sandbox/settings.hpp"
#include "launch_protocol/transfer.hpp"
#include "launch_protocol/worker_environment.hpp"

namespace tarvick::launcher {

namespace {

using sandbox::kSettingsVariable;
constexpr std::size_t kOutputChunk = launch_protocol::kMaxTypedFrame;

/// One started runtime. Releasing it forces its end unless it was reaped.
struct RemoteRuntime {
  pid_t pid = -1;
  process::ChildExitObserver observer;
  bool reaped = false;
  bool sandboxed = false;

  RemoteRuntime(pid_t id, process::ChildExitObserver watch, bool wrapped)
      : pid(id), observer(std::move(watch)), sandboxed(wrapped) {}
  RemoteRuntime(const RemoteRuntime&) = delete;
  RemoteRuntime& operator=(const RemoteRuntime&) = delete;
  ~RemoteRuntime();
};

/// What the runtime's wait status says: nothing wrong after exit status 0.
Result<void> exit_status_error(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(fmt::format("remote launcher exited with {}", process::describe_wait_status(status)));
}

/// Collects the runtime's status after its exit was observed.
Result<void> launcher_exit_error(RemoteRuntime& runtime) {
  auto status = tarvick::process::kill_group_and_reap(runtime.pid);
  if (!status) return std::unexpected(status.error());
  runtime.reaped = true;
  return exit_status_error(*status);
}

/// Ends the runtime: it has kRetireGrace to exit (after SIGTERM when it is
/// the sandbox wrapper, whose runner retires on it), then it is killed,
/// which counts as unconfirmed. Success means it exited with status 0.
Result<void> force_terminate(RemoteRuntime& runtime) {
  if (runtime.reaped) return {};
  auto stopped = process::stop_child(runtime.pid, runtime.observer,
                                     {.ask_signal = runtime.sandboxed ? SIGTERM : 0,
                                      .grace = kRetireGrace,
                                      .kill_scope = process::KillScope::Group,
                                      .kill_wait = std::chrono::seconds(1),
                                      .kill_group_before_reap = true});
  if (!stopped) return std::unexpected(stopped.error());
  if (!stopped->wait_status) return fail("remote runtime did not exit after SIGKILL");
  runtime.reaped = true;
  if (stopped->killed) return fail("remote runtime had to be killed");
  return exit_status_error(*stopped->wait_status);
}

RemoteRuntime::~RemoteRuntime() {
  if (!reaped) (void)force_terminate(*this);
}

/// What a forwarding thread left behind: nothing while it runs, then its
/// outcome, or the note that it ended by an exception.
template <class T>
struct TaskSlot {
  std::optional<T> outcome;
  bool panicked = false;
};

void forward_input(launch_protocol::TransferStream from, launch_protocol::TransferStream to, UniqueFd done,
                   TaskSlot<IoResult<std::uint64_t>>& slot) {
  try {
    slot.outcome = launch_protocol::transfer::copy_available(from, to);
  } catch (...) {
    slot.panicked = true;
  }
  from.close();
  to.close();  // the runtime sees the end of its input
  done.reset();
}

void frame_runtime_output(UniqueFd done, UniqueFd runtime_stdout, UniqueFd exit_wake, UniqueFd cancel, bool forward,
                          launch_protocol::UnfinishedFrame& unfinished, TaskSlot<Result<void>>& slot) {
  try {
    slot.outcome = [&]() -> Result<void> {
      auto out = launch_protocol::duplicate_descriptor(STDOUT_FILENO);
      if (!out) return std::unexpected(out.error());
      auto stream = launch_protocol::nonblocking_stream(std::move(*out), std::move(cancel), std::nullopt);
      if (!stream) return std::unexpected(stream.error());
      // Once the runtime ended, only what its pipe then held is delivered:
      // a descendant that kept the pipe open cannot hold the launcher.
      process::WakeablePipeReader reader(std::move(runtime_stdout), exit_wake.get());
      std::string buffer(kOutputChunk, '\0');
      if (!forward) {
        auto n = reader.read(buffer.data(), buffer.size());
        if (!n) return fail(n.error().message());
        if (*n > 0) return fail("unexpected stdout during remote sandbox preflight");
        return {};
      }
      for (;;) {
        auto n = reader.read(buffer.data(), buffer.size());
        if (!n) return fail(n.error().message());
        if (*n == 0) return {};
        auto written = launch_protocol::transfer::write_typed_frame(*stream, launch_protocol::FrameType::Data,
                                                                    std::string_view(buffer.data(), *n), unfinished);
        if (!written) return fail(written.error().message());
      }
    }();
  } catch (...) {
    slot.panicked = true;
  }
  exit_wake.reset();
  done.reset();
}

/// The launcher thread's wait for the runtime and the two forwarders.
struct StdioTasks {
  std::thread input;
  std::thread output;
  TaskSlot<IoResult<std::uint64_t>> input_slot;
  TaskSlot<Result<void>> output_slot;
  UniqueFd input_done;
  UniqueFd output_done;
};

Result<void> join_output(StdioTasks& tasks, std::string_view label) {
  tasks.output.join();
  tasks.output_done.reset();
  if (tasks.output_slot.panicked) return fail(fmt::format("{} output task panicked", label));
  return *tasks.output_slot.outcome;
}

Result<void> join_stdio_tasks(StdioTasks& tasks, RemoteRuntime& runtime, int exit_fd,
                              std::optional<SteadyTime> deadline, bool& confirmed, std::string_view label) {
  for (;;) {
    const PollEntry entries[] = {
        {STDIN_FILENO, 0}, {exit_fd, POLLIN}, {tasks.input_done.get(), POLLIN}, {tasks.output_done.get(), POLLIN}};
    auto ready = poll_until(entries, deadline);
    if (!ready) return std::unexpected(ready.error());
    const auto& events = *ready;
    if (events[0] != 0) return fail(fmt::format("{} connection closed", label));
    if (tasks.input_done && events[2] != 0) {
      tasks.input.join();
      tasks.input_done.reset();
      if (tasks.input_slot.panicked) return fail(fmt::format("{} input task panicked", label));
      const auto& copied = *tasks.input_slot.outcome;
      if (copied) return fail(fmt::format("{} connection closed", label));
      if (copied.error().kind() != IoErrorKind::BrokenPipe) {
        return fail(fmt::format("{} input forwarding failed: {}", label, copied.error().message()));
      }
      continue;
    }
    if (tasks.output_done && events[3] != 0) {
      if (auto joined = join_output(tasks, label); !joined) return joined;
      continue;
    }
    if (events[1] != 0) {
      if (auto status = launcher_exit_error(runtime); !status) return status;
      confirmed = true;
      if (!tasks.output_done) return {};
      const PollEntry rest[] = {{STDIN_FILENO, 0}, {tasks.output_done.get(), POLLIN}};
      auto settled = poll_until(rest, std::nullopt);
      if (!settled) return std::unexpected(settled.error());
      if ((*settled)[0] != 0) return fail(fmt::format("{} connection closed", label));
      return join_output(tasks, label);
    }
  }
}

/// The standard error of a short runtime the launcher starts inside a
/// container (the sandbox preflight, the probe), kept so that a failure can
/// say in the runtime's own words what went wrong: the launcher's exit
/// alone does not.
class CapturedDiagnostics {
 public:
  static Result<CapturedDiagnostics> open() {
    const int fd = ::memfd_create("tarvick-runtime-stderr", MFD_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    return CapturedDiagnostics(UniqueFd(fd));
  }

  /// Makes the command's standard error the capture. Runs before the
  /// descriptors the command inherits are closed.
  void attach(process::Command& command) const {
    const int fd = fd_.get();
    command.pre_exec.push_back([fd]() -> int { return ::dup2(fd, STDERR_FILENO) < 0 ? errno : 0; });
  }

  /// What was written, at most its last 64 KiB, decoded with invalid bytes
  /// replaced.
  std::string text() const {
    constexpr off_t kept = 65536;
    const off_t size = ::lseek(fd_.get(), 0, SEEK_END);
    if (size <= 0) return {};
    const off_t start = size > kept ? size - kept : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    const ssize_t got = ::pread(fd_.get(), bytes.data(), bytes.size(), start);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string decoded;
    utf8::decode_lossy(bytes, decoded);
    return decoded;
  }

 private:
  explicit CapturedDiagnostics(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// The failure of a runtime whose standard error was captured: its own
/// words first, then the launcher's text. A sandbox preflight that fails in
/// a Docker container is led by what it means and the way out.
Error explain_runtime_failure(const Error& failure, const std::string& diagnostics, bool preflight,
                              const target_kind::TargetKind& kind) {
  std::string words(utf8::trim_white_space(diagnostics));
  if (preflight && kind.id == target_kind::Id::Docker) {
    const std::size_t last = words.rfind('\n');
    const std::string last_line = last == std::string::npos ? words : words.substr(last + 1);
    const std::string earlier = last == std::string::npos ? std::string() : words.substr(0, last + 1);
    return Error(fmt::format(
        "the native sandbox cannot start inside the Docker container{}{}; start serve with --no-sandbox: the "
        "container is then the boundary\n{}{}",
        last_line.empty() ? "" : ": ", last_line, earlier, failure.message()));
  }
  if (words.empty()) return failure;
  return Error(fmt::format("{}\n{}", words, failure.message()));
}

/// A runtime that writes nothing to standard output (the preflight, the
/// probe), its standard error captured inside a container; what it wrote
/// goes on to the launcher's own standard error when it succeeds.
Result<void> run_short_runtime(process::Command command, bool sandboxed, bool preflight,
                               const target_kind::TargetKind& kind, SteadyTime deadline, bool& confirmed,
                               launch_protocol::UnfinishedFrame& unfinished) {
  const std::string_view label = kind.label;
  if (kind.id == target_kind::Id::Ssh) {
    return spawn_runtime(std::move(command), false, sandboxed, deadline, confirmed, unfinished, label);
  }
  Result<CapturedDiagnostics> diagnostics = CapturedDiagnostics::open();
  if (!diagnostics) return std::unexpected(diagnostics.error());
  diagnostics->attach(command);
  Result<void> ran = spawn_runtime(std::move(command), false, sandboxed, deadline, confirmed, unfinished, label);
  const std::string written = diagnostics->text();
  if (!ran) return std::unexpected(explain_runtime_failure(ran.error(), written, preflight, kind));
  // Warnings of a runtime that succeeded are passed on as they would have
  // been without the capture; losing them changes nothing.
  if (!written.empty()) (void)write_fully(STDERR_FILENO, written);
  return ran;
}

Result<Pipe> new_pipe() {
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error().message());
  return std::move(*pipe);
}

/// The steps before the report; `confirmed` follows every runtime started.
Result<void> launch(const target_kind::TargetKind& kind, bool probe, SteadyTime deadline, bool& confirmed,
                    launch_protocol::UnfinishedFrame& unfinished) {
  const std::string_view label = kind.label;
  // A runtime that dies without ending its tree (killed, say) leaves orphans:
  // they are handed to the launcher rather than to the target's init.
  if (int error = tarvick::process::become_subreaper(); error != 0) {
    return fail(fmt::format("cannot become the subreaper of the {} runtime: {}", label, os_error_text(error)));
  }
  auto input = launch_protocol::duplicate_descriptor(STDIN_FILENO);
  if (!input) return std::unexpected(input.error());
  auto input_stream = launch_protocol::nonblocking_stream(std::move(*input), UniqueFd(), deadline);
  if (!input_stream) return std::unexpected(input_stream.error());
  auto payload = launch_protocol::transfer::read_frame(*input_stream, launch_protocol::kMaxRecordFrame, label);
  if (!payload) return fail(payload.error().message());
  input_stream->close();

  auto bootstrap = launch_protocol::read_bootstrap(*payload);
  if (!bootstrap) return fail(fmt::format("invalid {} bootstrap: {}", label, bootstrap.error()));
  payload->clear();
  if (auto compatible = launch_protocol::check_compatible(label, bootstrap->version, bootstrap->build); !compatible)
    return compatible;

  bool direct = bootstrap->no_sandbox;
  if (bootstrap->provider == settings::target::Provider::Compute) {
    if (kind.id != target_kind::Id::DockerSandbox) {
      return fail("compute enforcement requires Docker Sandbox execution");
    }
    if (auto allowed =
            docker_sandbox::check_provider_options(bootstrap->policy, false, !bootstrap->writable_roots.empty());
        !allowed) {
      return allowed;
    }
    direct = true;
  }

  if (auto entered = enter_remote_workspace(bootstrap->workspace); !entered) return entered;

  auto executable = process::own_executable();
  if (!executable) return std::unexpected(executable.error());
  const std::string exe = executable->string();

  process::Command command(exe);
  json::Object settings;
  if (direct) {
    auto workload = launch_protocol::launch::read_workload_environment(bootstrap->policy);
    if (!workload) return fail(fmt::format("invalid direct worker environment: {}", workload.error()));
    apply_workload_environment(std::move(*workload), command);
    settings = std::move(bootstrap->policy);
  } else {
    auto built = sandbox::launch::build_sandbox_settings(std::move(bootstrap->policy),
                                                         std::move(bootstrap->writable_roots), bootstrap->workspace);
    if (!built) return std::unexpected(built.error());
    settings = std::move(*built);
  }

  if (kind.id != target_kind::Id::Ssh) {
    set_container_environment(command, settings, kind.compute_kind);
  } else if (bootstrap->environment) {
    if (auto set = set_managed_environment(*bootstrap->environment, command); !set) return set;
  } else {
    command.env("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0");
    command.env("RETICULATE_USE_MANAGED_VENV", "no");
    command.env_remove("TARVICK_MANAGED_PYTHON");
    command.env_remove("TARVICK_PREINSTALLED");
  }
  command.env_remove(std::string(kSettingsVariable));
  if (auto exported = launch_protocol::export_worker_environment(settings, command.env_changes); !exported)
    return exported;

  // Sandboxed, the runtime and its preflight run inside this executable's
  // `sandbox` subcommand, with the settings in its environment.
  std::string settings_text;
  // Each runtime's command line starts with this executable, which `command`
  // runs already when it starts directly.
  auto runtime_command = [&](const std::vector<std::string>& runtime) {
    if (!direct) return sandbox::launch::wrap_command(exe, ::getpid(), settings_text, runtime, command.env_changes);
    process::Command started = command;
    started.args.insert(started.args.end(), runtime.begin() + 1, runtime.end());
    return started;
  };
  if (!direct) {
    settings_text = json::to_string(json::Value(std::move(settings)));
    // The settings travel in one environment string; the kernel refuses a
    // longer one only at exec (E2BIG), after the start looked fine.
    const std::size_t entry = kSettingsVariable.size() + 1 + settings_text.size() + 1;
    if (entry > kMaxEnvironmentString) {
      return fail(fmt::format(
          "invalid {} bootstrap: the sandbox settings take {} bytes, more than the {} bytes one environment "
          "variable can hold",
          label, entry, kMaxEnvironmentString));
    }
    if (auto checked = run_short_runtime(runtime_command({"/usr/bin/true"}), true, true, kind, deadline, confirmed,
                                         unfinished);
        !checked) {
      return checked;
    }
  }

  const std::string greeting = json::record_to_string(launch_protocol::Hello{});
  auto output = launch_protocol::duplicate_descriptor(STDOUT_FILENO);
  if (!output) return std::unexpected(output.error());
  auto output_stream = launch_protocol::nonblocking_stream(std::move(*output), UniqueFd(), deadline);
  if (!output_stream) return std::unexpected(output_stream.error());
  if (auto written = launch_protocol::transfer::write_typed_frame(*output_stream, launch_protocol::FrameType::Greeting,
                                                                  greeting, unfinished);
      !written) {
    return fail(written.error().message());
  }
  output_stream->close();

  if (probe) {
    return run_short_runtime(runtime_command({exe, "image-runtime-probe"}), !direct, false, kind, deadline, confirmed,
                             unfinished);
  }
  return spawn_runtime(runtime_command({exe, "worker-relay", exe, "worker"}), true, !direct, std::nullopt, confirmed,
                       unfinished, label);
}

}  // namespace

Result<void> report_retirement(bool confirmed, const Result<void>& run, launch_protocol::UnfinishedFrame& unfinished) {
  launch_protocol::Retired report{confirmed, run ? std::nullopt : std::optional(run.error().message())};
  const std::string payload = json::record_to_string(report);
  auto output = launch_protocol::duplicate_descriptor(STDOUT_FILENO);
  if (!output) return std::unexpected(output.error());
  auto stream = launch_protocol::nonblocking_stream(
      std::move(*output), UniqueFd(), saturating_deadline(std::chrono::steady_clock::now(), std::chrono::seconds(1)));
  if (!stream) return std::unexpected(stream.error());
  // A data frame the framer's cancellation cut is completed first, within
  // the report's own second.
  if (auto written = launch_protocol::transfer::write_typed_frame(*stream, launch_protocol::FrameType::Retirement,
                                                                  payload, unfinished);
      !written) {
    return fail(fmt::format("cannot report remote retirement: {}", written.error().message()));
  }
  return {};
}

Result<void> enter_remote_workspace(std::string_view workspace) {
  if (workspace.empty() || workspace.front() != '/') {
    return fail("target.workspace must be an absolute remote directory path");
  }
  const std::string path(workspace);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(fmt::format("cannot access remote target.workspace '{}': {}", path, os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("remote target.workspace '{}' is not a directory", path));
  if (::chdir(path.c_str()) != 0)
    return fail(fmt::format("cannot enter remote target.workspace: {}", os_error_text(errno)));
  return {};
}

Result<void> spawn_runtime(process::Command command, bool forward, bool sandboxed, std::optional<SteadyTime> deadline,
                           bool& confirmed, launch_protocol::UnfinishedFrame& unfinished, std::string_view label) {
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;
  command.pre_exec.push_back(process::close_inherited_pre_exec);
  // Its own process group, so that whatever the runtime leaves behind can be
  // ended with it.
  command.new_process_group = true;
  // The worker's tree gets a bound on its processes where this host lets the
  // launcher make one (a root login on a host with a writable hierarchy;
  // most containers have it read-only), as a local worker does. Removed when
  // this returns, after the runtime is gone.
  std::optional<tarvick::process::PidsCgroup> pids_bound =
      forward ? tarvick::process::PidsCgroup::create(tarvick::process::machine_worker_pids_limit()) : std::nullopt;
  if (pids_bound) command.pre_exec.push_back(pids_bound->join_step());
  // A sandboxed worker's tree is the kernel's first choice when memory runs
  // out, set here, outside the sandbox, since nothing inside can write
  // /proc (so no cell can lower it again either). A direct relay sets it
  // for its worker.
  if (forward && sandboxed) command.pre_exec.push_back(tarvick::process::oom_preference_step());
  auto child = process::spawn(command);
  if (!child) return fail(fmt::format("cannot launch remote runtime: {}", child.error().message()));
  confirmed = false;

  // Until the observer runs, nothing else will end this child: a failure here
  // kills and reaps it before it is reported.
  auto abandon = [&](const Error& error) -> Result<void> {
    (void)tarvick::process::kill_group_and_reap(child->pid);
    return std::unexpected(error);
  };
  auto exit_pipe = new_pipe();
  if (!exit_pipe) return abandon(exit_pipe.error());
  auto observer =
      process::start_observer(child->pid, process::ExitNotice::wake_descriptor(std::move(exit_pipe->write_end)));
  if (!observer) return abandon(observer.error());
  RemoteRuntime runtime(child->pid, std::move(*observer), sandboxed);

  // Every descriptor is made before a thread starts: a failure returns
  // with no thread to join.
  auto input_cancel = new_pipe();
  if (!input_cancel) return std::unexpected(input_cancel.error());
  auto input_done = new_pipe();
  if (!input_done) return std::unexpected(input_done.error());
  auto output_cancel = new_pipe();
  if (!output_cancel) return std::unexpected(output_cancel.error());
  auto output_done = new_pipe();
  if (!output_done) return std::unexpected(output_done.error());
  auto exit_copy = launch_protocol::duplicate_descriptor(exit_pipe->read_end.get());
  if (!exit_copy) return std::unexpected(exit_copy.error());
  std::optional<launch_protocol::TransferStream> from;
  std::optional<launch_protocol::TransferStream> to;
  if (forward) {
    auto own_input = launch_protocol::duplicate_descriptor(STDIN_FILENO);
    if (!own_input) return std::unexpected(own_input.error());
    auto cancel_copy = launch_protocol::duplicate_descriptor(input_cancel->read_end.get());
    if (!cancel_copy) return std::unexpected(cancel_copy.error());
    auto source = launch_protocol::nonblocking_stream(std::move(*own_input), std::move(*cancel_copy), std::nullopt);
    if (!source) return std::unexpected(source.error());
    auto sink = launch_protocol::nonblocking_stream(std::move(child->stdin_pipe), std::move(input_cancel->read_end),
                                                    std::nullopt);
    if (!sink) return std::unexpected(sink.error());
    from.emplace(std::move(*source));
    to.emplace(std::move(*sink));
  } else {
    child->stdin_pipe.reset();  // the runtime sees the end of its input at once
    input_done->write_end.reset();
  }

  StdioTasks tasks;
  if (forward) {
    tasks.input_done = std::move(input_done->read_end);
    tasks.input = std::thread(forward_input, std::move(*from), std::move(*to), std::move(input_done->write_end),
                              std::ref(tasks.input_slot));
  }
  tasks.output_done = std::move(output_done->read_end);
  tasks.output = std::thread(frame_runtime_output, std::move(output_done->write_end), std::move(child->stdout_pipe),
                             std::move(*exit_copy), std::move(output_cancel->read_end), forward, std::ref(unfinished),
                             std::ref(tasks.output_slot));

  Result<void> run = join_stdio_tasks(tasks, runtime, exit_pipe->read_end.get(), deadline, confirmed, label);

  input_cancel->write_end.reset();
  if (tasks.input.joinable()) tasks.input.join();
  if (!runtime.reaped) confirmed = force_terminate(runtime).has_value();
  // The runtime is gone; whatever of its tree outlived it and was handed to
  // the launcher goes before the report says that everything has.
  (void)tarvick::process::end_children({});
  output_cancel->write_end.reset();
  if (tasks.output.joinable()) tasks.output.join();
  return run;
}

Result<void> run_remote_launcher(const target_kind::TargetKind& kind, bool probe) {
  const SteadyTime deadline = saturating_deadline(std::chrono::steady_clock::now(), kLaunchDeadline);

  bool confirmed = true;
  // Standard output's one record of a frame cut part-way, shared by the
  // greeting, the output framer and the report.
  launch_protocol::UnfinishedFrame unfinished;
  Result<void> run = launch(kind, probe, deadline, confirmed, unfinished);
  Result<void> reported = report_retirement(confirmed, run, unfinished);
  if (!reported) {
    if (!run && reported.error().message().starts_with("cannot report remote retirement: ")) {
      return fail(fmt::format("{}; {}", run.error().message(), reported.error().message()));
    }
    return reported;
  }
  return run;
}

}  // namespace tarvick::launcher
