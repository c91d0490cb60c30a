#include "common/process/backend_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/internal_failure.hpp"
#include "common/io_error.hpp"
#include "common/poll.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/reap.hpp"
#include "common/process/stderr_copier.hpp"
#include "common/process/wait_status.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "common/utf8.hpp"

namespace tarvick::process {

Result<CancellationPipe> new_cancellation_pipe(std::string_view label) {
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error().message());
  auto slot = std::make_shared<CancellationPipe::WriteSlot>();
  slot->write_end = std::move(pipe->write_end);
  return CancellationPipe(label, std::make_shared<UniqueFd>(std::move(pipe->read_end)), std::move(slot));
}

void cancel_pipe(const CancellationPipe& pipe) {
  UniqueFd write_end;
  {
    std::lock_guard guard(pipe.write_slot_->lock);
    write_end = std::move(pipe.write_slot_->write_end);
  }
  // Closed outside the lock: the close is what every poller sees.
}

namespace {

using namespace std::chrono_literals;

/// A close-on-exec copy numbered 3 or above, for a thread that closes its
/// own copy when done.
UniqueFd duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    // Running out of descriptors here leaves no sound way on.
    internal_failure(fmt::format("exit pipe clone: {}", os_error_text(errno)));
  }
  return UniqueFd(copy);
}

/// A passed-through command's output on its way to the server's standard
/// error, all of it at once but its last line that says something (and the
/// white space after it), held back until another such line begins: when the
/// command fails, that line is its reason, which the failure's text carries,
/// and standard error then shows it once, there. At most
/// kLauncherStderrReason bytes are held; the front of a longer line goes on.
class HeldReason {
 public:
  void append(std::string_view bytes) {
    held_.append(bytes);
    std::size_t start = last_line_with_words();
    if (start != std::string::npos && start > 0) {
      pass_on(start);
      cut_ = false;
    } else if (start == std::string::npos) {
      pass_on(held_.size());
    }
    if (held_.size() > kLauncherStderrReason) {
      const std::size_t front = utf8::ceil_char_boundary(held_, held_.size() - kLauncherStderrReason);
      pass_on(front);
      cut_ = true;
    }
  }

  /// The held line, the command's reason: white space trimmed, led by "…"
  /// when its front went on.
  std::string reason() const {
    std::string text;
    utf8::decode_lossy(utf8::trim_white_space(held_), text);
    return cut_ && !text.empty() ? "\u2026" + text : text;
  }

  /// Passes on what is held: the command did not fail with a reason.
  void release() { pass_on(held_.size()); }

 private:
  /// Where the last line of `held_` with more than white space begins.
  std::size_t last_line_with_words() const {
    std::size_t end = held_.size();
    for (;;) {
      const std::size_t newline = end == 0 ? std::string::npos : held_.rfind('\n', end - 1);
      const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
      if (!utf8::trim_white_space(std::string_view(held_).substr(begin, end - begin)).empty()) return begin;
      if (begin == 0) return std::string::npos;
      end = begin - 1;
    }
  }

  void pass_on(std::size_t count) {
    // Standard error that cannot take them only loses them there.
    (void)write_fully(STDERR_FILENO, std::string_view(held_).substr(0, count));
    held_.erase(0, count);
  }

  std::string held_;
  bool cut_ = false;
};

/// What a reader thread hands back when joined.
struct ReaderResult {
  bool exceeded = false;
  std::optional<std::string> error;
  std::string bytes;
  /// What a passed-through command's reader held back.
  std::optional<HeldReason> held;
};

/// Reads `pipe` until its end, or until the command has ended (`wake`
/// readable) and what the pipe held then is read; at most `limit` bytes.
ReaderResult read_until_woken(UniqueFd pipe, UniqueFd wake, std::size_t limit) {
  ReaderResult result;
  WakeablePipeReader reader(std::move(pipe), wake.get());
  char buffer[65536];
  while (result.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - result.bytes.size());
    auto got = reader.read(buffer, want);
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      result.error = got.error().message();
      return result;
    }
    if (*got == 0) return result;
    result.bytes.append(buffer, *got);
  }
  result.exceeded = true;
  return result;
}

/// Passes `pipe` on to the server's standard error until its end, or until
/// the command has ended (`wake` readable) and what the pipe held then is
/// passed on, all but the reason `held` keeps back.
std::optional<std::string> pass_on_until_woken(UniqueFd pipe, UniqueFd wake, HeldReason& held) {
  WakeablePipeReader reader(std::move(pipe), wake.get());
  char buffer[65536];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      return got.error().message();
    }
    if (*got == 0) return std::nullopt;
    held.append(std::string_view(buffer, *got));
  }
}

/// A reader running on a thread of its own; joined, or let go on the early
/// error paths (it ends once its pipe closes or the command's end wakes it).
class ReaderThread {
 public:
  ReaderThread(UniqueFd pipe, UniqueFd wake, std::size_t limit)
      : ReaderThread([pipe = std::move(pipe), wake = std::move(wake), limit]() mutable {
          return read_until_woken(std::move(pipe), std::move(wake), limit);
        }) {}
  template <class Read>
  explicit ReaderThread(Read read) : result_(std::make_shared<ReaderResult>()) {
    thread_ = std::thread([result = result_, read = std::move(read)]() mutable { *result = read(); });
  }
  ReaderThread(ReaderThread&&) = default;
  ReaderThread& operator=(ReaderThread&&) = default;
  ~ReaderThread() {
    if (thread_.joinable()) thread_.detach();
  }
  ReaderResult join() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::shared_ptr<ReaderResult> result_;
  std::thread thread_;
};

/// Which of the two waited-for descriptors stopped the wait.
enum class WaitEnd { Exited, Cancelled };

/// Waits for the command's exit pipe or the cancellation to become readable,
/// until `deadline`: "target operation deadline exceeded" when it passes.
/// Cancellation wins when both are ready.
Result<WaitEnd> wait_exit_or_cancel(int exit_fd, int cancel_fd, std::optional<SteadyTime> deadline) {
  const PollEntry entries[] = {{exit_fd, POLLIN}, {cancel_fd, POLLIN}};
  auto ready = poll_until(entries, deadline);
  if (!ready) return std::unexpected(ready.error());
  if ((*ready)[1] != 0) return WaitEnd::Cancelled;
  return WaitEnd::Exited;
}

/// Writes the setup input into the command's standard input, waiting for
/// room until the deadline passes or the cancellation is ready. On success
/// the pipe comes back open: the command must not see the end of its input
/// before the wait is over. On failure it is closed and dropped.
std::optional<UniqueFd> write_setup_input(UniqueFd stdin_pipe, int cancel_fd, std::string_view bytes,
                                          std::optional<SteadyTime> deadline) {
  if (!set_nonblocking(stdin_pipe.get())) return std::nullopt;
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_pipe.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
    const PollEntry entries[] = {{stdin_pipe.get(), POLLOUT}, {cancel_fd, POLLIN}};
    auto ready = poll_until(entries, deadline);
    if (!ready || (*ready)[1] != 0) return std::nullopt;
  }
  return stdin_pipe;
}

int redirect_stdout_to_stderr() { return ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0 ? errno : 0; }

}  // namespace

Result<void> check_cancelled(const CancellationPipe& cancellation) {
  pollfd fd{cancellation.read_fd(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error_text(errno));
  if (n > 0) return fail(fmt::format("{} setup cancelled", cancellation.label()));
  return {};
}

Result<std::string> run_cli(Command command, const CancellationPipe& cancellation, std::optional<SteadyTime> deadline,
                            CliOutput output, std::optional<SetupInput> setup) {
  if (auto cancelled = check_cancelled(cancellation); !cancelled) return std::unexpected(cancelled.error());
  const std::string_view label = cancellation.label();

  const bool passthrough = output == CliOutput::Passthrough || output == CliOutput::PassthroughKeepingReason;
  const bool capture_stdout = !passthrough;
  const bool capture_stderr = output == CliOutput::Capture && !setup;
  // Both streams go through this process, which passes them on.
  const bool keep_reason = output == CliOutput::PassthroughKeepingReason;
  command.stdin_mode = setup ? Stdio::Pipe : Stdio::Null;
  command.stdout_mode = capture_stdout ? Stdio::Pipe : Stdio::Inherit;
  command.stderr_mode = capture_stderr || keep_reason ? Stdio::Pipe : Stdio::Inherit;
  command.new_process_group = true;
  // Standard output must never be the server's: passed through, the command
  // writes it where its standard error goes instead.
  if (passthrough) command.pre_exec.insert(command.pre_exec.begin(), redirect_stdout_to_stderr);
  command.pre_exec.push_back(process::close_inherited_pre_exec);

  auto child = spawn(command);
  if (!child) return fail(fmt::format("cannot execute {} command: {}", label, child.error().message()));
  const pid_t pid = child->pid;

  auto exit_pipe = make_pipe();
  if (!exit_pipe) {
    (void)kill_group_and_reap(pid);
    return fail(exit_pipe.error().message());
  }
  auto observer = start_observer(pid, ExitNotice::wake_descriptor(std::move(exit_pipe->write_end)));
  if (!observer) {
    (void)kill_group_and_reap(pid);
    return std::unexpected(observer.error());
  }
  const int exit_fd = exit_pipe->read_end.get();

  std::optional<ReaderThread> response;
  std::optional<ReaderThread> diagnostics;
  if (capture_stdout) response.emplace(std::move(child->stdout_pipe), duplicate(exit_fd), kMaxResponse + 1);
  if (capture_stderr) diagnostics.emplace(std::move(child->stderr_pipe), duplicate(exit_fd), kMaxResponse + 1);
  if (keep_reason) {
    diagnostics.emplace([pipe = std::move(child->stderr_pipe), wake = duplicate(exit_fd)]() mutable {
      ReaderResult result;
      result.error = pass_on_until_woken(std::move(pipe), std::move(wake), result.held.emplace());
      return result;
    });
  }

  // The input is written before the wait (on this thread: nothing else
  // happens meanwhile), and what the writer hands back stays open until the
  // wait is over.
  std::optional<UniqueFd> input;
  if (setup) input = write_setup_input(std::move(child->stdin_pipe), cancellation.read_fd(), setup->bytes, deadline);

  auto waited = wait_exit_or_cancel(exit_fd, cancellation.read_fd(), deadline);
  const bool stopped = !waited || *waited == WaitEnd::Cancelled;
  // Only now does the command see the end of its input: an owner learns
  // that it must stop.
  input.reset();
  child->stdin_pipe.reset();

  if (stopped) {
    if (setup) (void)observer->wait_result(setup->grace);
    auto ended = observer->wait_result(0ns);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) ::kill(-pid, SIGKILL);
  }
  auto ended = observer->wait_result(1s);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return fail(fmt::format("{} CLI did not exit after cancellation", label));

  auto status = reap(pid);
  if (!status) return std::unexpected(status.error());

  std::optional<ReaderResult> out;
  std::optional<ReaderResult> err;
  if (response) {
    out = response->join();
    if (out->error) return fail(*out->error);
    if (out->exceeded) return fail(fmt::format("{} response exceeds 1 MiB", label));
  }
  if (diagnostics) {
    err = diagnostics->join();
    // A held reason goes on unless the failure's text below tells it.
    const bool told = !err->error && waited && *waited == WaitEnd::Exited && *status != 0;
    if (err->held && !told) err->held->release();
    if (err->error) return fail(*err->error);
  }

  if (!waited) return std::unexpected(waited.error());
  if (*waited == WaitEnd::Cancelled) return fail(fmt::format("{} setup cancelled", label));
  if (*status != 0) {
    std::string text;
    if (err && err->held) {
      text = err->held->reason();
    } else if (err) {
      utf8::decode_lossy(err->bytes, text);
    }
    if (out && !setup) utf8::decode_lossy(out->bytes, text);
    const std::string described = describe_wait_status(*status);
    if (text.empty()) return fail(fmt::format("{} command failed with {}", label, described));
    return fail(fmt::format("{} command failed with {}: {}", label, described, text));
  }
  return out ? std::move(out->bytes) : std::string();
}

}  // namespace tarvick::process
