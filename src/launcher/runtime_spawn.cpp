#include "launcher/runtime_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/poll.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/oom_preference.hpp"
#include "common/process/orphans.hpp"
#include "common/process/pids_cgroup.hpp"
#include "common/process/reap.hpp"
#include "common/process/stop.hpp"
#include "common/process/wait_status.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "sandbox/git_protection/server_memory.hpp"

namespace tarvick::launcher {

namespace {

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

/// Writes what the runner left in its ledger file as ledger frames; the
/// file is closed then.
Result<void> frame_repository_ledger(launch_protocol::TransferStream& stream, UniqueFd& ledger,
                                     launch_protocol::UnfinishedFrame& unfinished) {
  if (!ledger) return {};
  auto text = sandbox::git_protection::ledger_file_text(ledger.get());
  ledger.reset();
  if (!text) return std::unexpected(text.error());
  for (std::string_view payload : launch_protocol::repository_ledger_payloads(*text)) {
    auto written = launch_protocol::transfer::write_typed_frame(stream, launch_protocol::FrameType::RepositoryLedger,
                                                                payload, unfinished);
    if (!written) return fail(written.error().message());
  }
  return {};
}

void frame_runtime_output(UniqueFd done, UniqueFd runtime_stdout, UniqueFd exit_wake, UniqueFd cancel, bool forward,
                          UniqueFd ledger, launch_protocol::UnfinishedFrame& unfinished, TaskSlot<Result<void>>& slot) {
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
        if (auto framed = frame_repository_ledger(*stream, ledger, unfinished); !framed) return framed;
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

Result<Pipe> new_pipe() {
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error().message());
  return std::move(*pipe);
}

}  // namespace

Result<void> spawn_runtime(process::Command command, bool forward, bool sandboxed, std::optional<SteadyTime> deadline,
                           bool& confirmed, launch_protocol::UnfinishedFrame& unfinished, std::string_view label,
                           UniqueFd repository_ledger) {
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;
  command.pre_exec.push_back(process::close_inherited_pre_exec);
  if (repository_ledger) {
    // The runner alone inherits the ledger; it closes it before the sandbox
    // is made.
    command.pre_exec.push_back(
        [fd = repository_ledger.get()]() -> int { return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno; });
  }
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
                             std::move(*exit_copy), std::move(output_cancel->read_end), forward,
                             std::move(repository_ledger), std::ref(unfinished), std::ref(tasks.output_slot));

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

}  // namespace tarvick::launcher
