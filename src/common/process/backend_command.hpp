#pragma once
/// Running the commands of the target backends (the `docker` command lines)
/// to completion: each in a process group of its own that inherits no
/// descriptor above standard error, its standard output captured up to 1 MiB,
/// bounded by an optional deadline and stopped by a cancellation handle. A
/// wait cut short kills the whole process group, so nothing the command
/// started outlives the run; every outcome is the captured output or one
/// error text.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/process/command.hpp"

namespace tarvick::process {

/// The cancellation handle of one backend operation: a pipe that is never
/// written. Cancelling closes its write end, so every holder's poll of the
/// read end reports it ready from then on, without shared flags. Copies
/// share the pipe.
class CancellationPipe {
 public:
  /// The backend's name in messages ("Docker").
  std::string_view label() const { return label_; }
  /// Polled for readability by every waiter; never read.
  int read_fd() const { return read_end_->get(); }

 private:
  struct WriteSlot {
    std::mutex lock;
    UniqueFd write_end;
  };
  CancellationPipe(std::string_view label, std::shared_ptr<UniqueFd> read_end, std::shared_ptr<WriteSlot> slot)
      : label_(label), read_end_(std::move(read_end)), write_slot_(std::move(slot)) {}

  std::string_view label_;
  std::shared_ptr<UniqueFd> read_end_;
  std::shared_ptr<WriteSlot> write_slot_;

  friend Result<CancellationPipe> new_cancellation_pipe(std::string_view label);
  friend void cancel_pipe(const CancellationPipe& pipe);
};

/// A new uncancelled handle; `label` must outlive it (a literal). Fails with
/// the system's error text.
Result<CancellationPipe> new_cancellation_pipe(std::string_view label);

/// The body of `process::cancel`.
void cancel_pipe(const CancellationPipe& pipe);

/// How a command's standard output and error are connected.
enum class CliOutput {
  /// Output captured as the response, error captured for the failure text.
  Capture,
  /// Both go to the server's standard error (never to its standard output,
  /// which carries the MCP channel); nothing is captured.
  Passthrough,
  /// As Passthrough, through this process, which keeps the last line that
  /// says something for the failure text: a long command's reason (a pull's,
  /// a build's) is its last word, which a client does not see on the
  /// server's standard error. That line goes on to standard error only when
  /// no failure text carries it, so it is told once.
  PassthroughKeepingReason,
  /// Output captured, error inherited.
  CaptureStdout,
};

/// Input written to a command's standard input before the wait (an owner
/// request). The command sees the end of its input only once the wait is
/// over, so a command that lives as long as its input (an owner) is told to
/// stop by that end; after a cancellation or a deadline it gets `grace` to
/// end by itself before its process group is killed.
struct SetupInput {
  std::string bytes;
  std::chrono::nanoseconds grace{0};
};

/// The most standard output a command may answer with.
inline constexpr std::size_t kMaxResponse = 1048576;

/// "{label} setup cancelled" once the handle is cancelled; a failed poll
/// gives the system's error text.
Result<void> check_cancelled(const CancellationPipe& cancellation);

/// Cancels the handle: closes its write end, once. Any thread, any number of
/// times.
inline void cancel(const CancellationPipe& cancellation) { cancel_pipe(cancellation); }

/// Runs `command` to its end and gives its captured standard output (empty
/// when not captured). Nothing starts when the handle is already cancelled.
/// The failure texts, with the handle's label:
///   "{label} setup cancelled" (cancelled before or while waiting),
///   "cannot execute {label} command: {}",
///   "target operation deadline exceeded",
///   "{label} CLI did not exit after cancellation" (alive 1 s after the kill),
///   "{label} response exceeds 1 MiB",
///   "{label} command failed with {status}: {diagnostics}" or without the
///   diagnostics when there are none; the diagnostics are the captured
///   standard error followed directly by the captured standard output, or
///   the last line kept under PassthroughKeepingReason.
/// With setup input, standard error is never captured (under Capture it is
/// inherited) and the captured output is not part of a failure's text; a
/// failed write of the input (the command did not read it) is not an error
/// of its own: the command's outcome tells.
Result<std::string> run_cli(Command command, const CancellationPipe& cancellation, std::optional<SteadyTime> deadline,
                            CliOutput output, std::optional<SetupInput> setup = std::nullopt);

}  // namespace tarvick::process
