/*
 * Drives one child from spawn to collected output. `spawn_and_run` applies the conventions and
 * spawns, `run_child` sets up the readers, registration, observer and input, and `run_resolver`
 * then handles cancels, interrupts and the exit notice as messages from the control's single
 * channel. Since one loop handles them in turn, signalling and reaping do not race with each other
 * there. Each way out of that loop, the normal exit included, passes through `stop_resolver`,
 * which kills the group and reaps the child; the output is collected only after a normal exit.
 */
#include "resolver/process/runner.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "common/process/child_exit.hpp"
#include "resolver/process/capture.hpp"

namespace tarvick::resolver::process {

namespace {

/// Whether the child has terminated (and is still waitable), without
/// reaping it.
bool has_exited(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child is still running, and `si_pid` then stays
  // at its zero start value; comparing it with `pid` tells the two apart. WNOWAIT leaves the child
  // for the later waitpid.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// What the loop needs about one child. It owns nothing: the control, the observer and the viewed
// texts must outlive it. `number` is matched against the exit notices.
struct Run {
  ResolverControl& control;
  pid_t pid;
  std::uint64_t number;
  tarvick::process::ChildExitObserver& observer;
  std::string_view command_text;
  std::string_view kind;

  /// Stops the child and records whether that worked.
  Result<int> stop() {
    auto status = stop_resolver(pid, command_text, kind);
    // Also set after a normal exit, because the loop calls this then too; it stays false when no
    // wait status could be obtained.
    control.shared().stopped.store(status.has_value());
    return status;
  }

  /// Acts on one interrupt; an error ends the run.
  Result<void> interrupt(InterruptMessage& message) {
    // `pid` is also the group id, since the child made itself a group leader before exec, so the
    // signal reaches its descendants in that group as well.
    if (killpg(pid, SIGINT) == 0) {
      message.reply.send(InterruptReply{});
      return {};
    }
    int error = errno;
    // Signalling a group whose leader has ended but is not reaped can fail this way. There is
    // nothing left to interrupt, so the request counts as delivered, and the exit notice ends the
    // run.
    if ((error == EPERM || error == ESRCH) && has_exited(pid)) {
      message.reply.send(InterruptReply{});
      return {};
    }
    // Only the interrupt that set the state takes it back; without a claim, an earlier request set
    // it and its reason must stay.
    if (message.claim) {
      std::uint8_t expected = ControlShared::kInterrupted;
      control.shared().state.compare_exchange_strong(expected, ControlShared::kRunning);
    }
    std::string failure =
        fmt::format("failed to interrupt {} resolver `{}`: {}", kind, command_text, os_error_text(error));
    // Answered before the stop, so the waiting requester is not held up by the kill and the
    // reaping. The text is copied because it is also this run's error.
    message.reply.send(InterruptReply{failure});
    (void)stop();
    return fail(std::move(failure));
  }
};

Result<ResolverOutput> run_resolver(Run& run, Channel<WriteOutcome>::Receiver& stdin_result,
                                    Channel<ReadOutcome>::Receiver& stdout_result,
                                    Channel<ReadOutcome>::Receiver& stderr_result) {
  int status = 0;
  // An interrupt only signals: the loop goes on until the child's own exit notice arrives, as the
  // child may take time to finish or may carry on.
  for (bool exited = false; !exited;) {
    auto message = run.control.receiver().receive();
    if (!message) {
      (void)run.stop();
      return fail(fmt::format("{} resolver exit task stopped", run.kind));
    }
    if (std::holds_alternative<CancelMessage>(*message)) {
      auto stopped = run.stop();
      if (!stopped) return std::unexpected(stopped.error());
      return fail(fmt::format("{} resolution cancelled", run.kind));
    }
    if (auto* interrupt = std::get_if<InterruptMessage>(&*message)) {
      if (auto delivered = run.interrupt(*interrupt); !delivered) return std::unexpected(delivered.error());
      continue;
    }
    // A late notice of an earlier child of the same resolution is not ours.
    if (std::get<ExitedMessage>(*message).run != run.number) continue;
    // The notice has already come, so this polls without waiting; an empty result goes back to
    // receiving messages.
    auto observed = run.observer.wait_result(std::chrono::nanoseconds::zero());
    if (!observed) {
      (void)run.stop();
      return fail(fmt::format("failed to wait for {} resolver `{}`: {}", run.kind, run.command_text,
                              observed.error().message()));
    }
    if (!*observed) continue;
    // The child has ended, but descendants in its group may still hold the output pipes open.
    // Killing them first lets the readers below reach end of file. The child's own status is
    // unaffected: exit code 3 still arrives as the raw status 0x300.
    auto stopped = run.stop();
    if (!stopped) return std::unexpected(stopped.error());
    status = *stopped;
    exited = true;
  }

  ResolverOutput output;
  output.status = status;
  auto written = stdin_result.receive();
  if (!written) return fail(fmt::format("{} resolver {} task stopped", run.kind, "stdin writer"));
  // A write error is handed on rather than ending the run, since a child may exit without reading
  // all its input. Read errors below do fail the run.
  output.stdin_error = std::move(*written);
  auto out = stdout_result.receive();
  if (!out) return fail(fmt::format("{} resolver {} task stopped", run.kind, "stdout reader"));
  // Two layers: an empty `out` means the reader gave no result, an error inside it means that
  // reading failed.
  if (!*out) return fail(fmt::format("failed to read resolver stdout: {}", out->error().message()));
  output.stdout_bytes = std::move(**out);
  auto err = stderr_result.receive();
  if (!err) return fail(fmt::format("{} resolver {} task stopped", run.kind, "stderr reader"));
  if (!*err) return fail(fmt::format("failed to read resolver stderr: {}", err->error().message()));
  output.stderr_bytes = std::move(**err);
  return output;
}

}  // namespace

// Both steps are needed because an ignored signal and a blocked one each survive exec. Gives 0 or
// an errno value; pthread_sigmask returns its error directly instead of setting errno.
int restore_sigint() {
  if (signal(SIGINT, SIG_DFL) == SIG_ERR) return errno;
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (int error = pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr); error != 0) return error;
  return 0;
}

int own_process_group() { return setpgid(0, 0) == 0 ? 0 : errno; }

void apply_child_conventions(tarvick::process::Command& command, bool with_input) {
  command.stdin_mode = with_input ? tarvick::process::Stdio::Pipe : tarvick::process::Stdio::Null;
  command.stdout_mode = tarvick::process::Stdio::Pipe;
  command.stderr_mode = tarvick::process::Stdio::Pipe;
  command.pre_exec.push_back(&own_process_group);
  command.pre_exec.push_back(&restore_sigint);
}

Result<int> stop_resolver(pid_t pid, std::string_view command_text, std::string_view kind) {
  int status = 0;
  // After a successful SIGKILL the wait may block, as the signal cannot be caught or ignored.
  // EINTR only means that the wait must be repeated.
  if (killpg(pid, SIGKILL) == 0) {
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
      return fail(fmt::format("failed to reap {} resolver `{}`: {}", kind, command_text, os_error_text(errno)));
    }
    return status;
  }
  // Saved before waitpid can overwrite it. The child may still be running here, so this wait must
  // not block.
  int error = errno;
  pid_t polled;
  do {
    polled = waitpid(pid, &status, WNOHANG);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) {
    return fail(fmt::format("failed to stop {} resolver `{}`: {}; additionally failed to read its status: {}", kind,
                            command_text, os_error_text(error), os_error_text(errno)));
  }
  // A child that had already ended is a success despite the failed kill. With another kill error,
  // the run fails even if the child was reaped just now.
  if (polled == pid && (error == EPERM || error == ESRCH)) return status;
  return fail(fmt::format("failed to stop {} resolver `{}`: {}", kind, command_text, os_error_text(error)));
}

Result<ResolverOutput> run_child(ResolverControl& control, tarvick::process::Child child, ResolutionContext& context,
                                 std::string_view command_text, std::string_view kind,
                                 std::optional<std::string> input) {
  // A missing pipe is a caller's mistake, not a run failure, hence the exception.
  if (!child.stdout_pipe) throw std::logic_error("resolver stdout is piped");
  if (!child.stderr_pipe) throw std::logic_error("resolver stderr is piped");
  if (input && !child.stdin_pipe) throw std::logic_error("resolver stdin is piped");
  // Reading starts before input is written: a child blocked on a full output pipe might stop
  // reading its input, and neither side would move on.
  auto stdout_result = start_pipe_reader(std::move(child.stdout_pipe));
  auto stderr_result = start_pipe_reader(std::move(child.stderr_pipe));

  if (control.take_registration()) {
    SharedOperationControl handle = control.operation_control();
    if (context.control_cell != nullptr) *context.control_cell = handle;
    if (context.sink) {
      if (auto admitted = context.sink(std::move(handle)); !admitted) {
        (void)stop_resolver(child.pid, command_text, kind);
        return std::unexpected(admitted.error());
      }
    }
  }

  // Number and flag are set before the observer starts, because a short-lived child may send its
  // notice at once. The reset also clears what an earlier child left in the flag.
  std::uint64_t number = control.next_run();
  control.shared().stopped.store(false);
  auto notice =
      tarvick::process::ExitNotice::post([sender = control.sender(), number] { sender.send(ExitedMessage{number}); });
  auto observer = tarvick::process::start_observer(child.pid, std::move(notice));
  if (!observer) {
    // Without an observer the run could not end: the child is stopped now.
    auto stopped = stop_resolver(child.pid, command_text, kind);
    control.shared().stopped.store(stopped.has_value());
    return std::unexpected(observer.error());
  }
  // The loop's caller receives a stdin result in either case, so a run without input gets an
  // already completed one.
  auto stdin_result = input ? start_stdin_writer(std::move(child.stdin_pipe), std::move(*input)) : completed_stdin();
  Run run{control, child.pid, number, *observer, command_text, kind};
  return run_resolver(run, stdin_result, stdout_result, stderr_result);
}

std::string failure_detail(const ResolverOutput& output) {
  std::string detail = message_detail(output.stderr_bytes);
  if (detail.empty()) detail = message_detail(output.stdout_bytes);
  return detail;
}

Result<ResolverOutput> spawn_and_run(ResolverControl& control, tarvick::process::Command command,
                                     ResolutionContext& context, std::string_view command_text, std::string_view kind,
                                     const std::function<std::string(const std::string&)>& spawn_failure,
                                     std::optional<std::string> input) {
  if (command.program.find('/') == std::string::npos) return fail(spawn_failure(os_error_text(ENOENT)));
  apply_child_conventions(command, input.has_value());
  auto child = tarvick::process::spawn(command);
  if (!child) return fail(spawn_failure(child.error().message()));
  return run_child(control, std::move(*child), context, command_text, kind, std::move(input));
}

}  // namespace tarvick::resolver::process
