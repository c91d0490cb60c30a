#pragma once
/// The threads of one worker besides its launcher's exit observer: the
/// relay command writer (the owner of the relay's standard input, which
/// senders write to themselves while it idles: `relay_commands`), the
/// relay event reader (the only reader of its standard output) and the
/// worker event dispatcher thread, which applies everything the reader and
/// the client report, in order, and returns how the worker ended.

#include <memory>

#include "common/fd.hpp"
#include "common/process/stderr_copier.hpp"
#include "common/task.hpp"
#include "worker_client/client/relay_worker.hpp"

namespace tarvick::worker_client::client {

/// Writes a target launch's first frame first, when there is one ("{label}
/// bootstrap write failed: {}", with the target kind's label), then opens `input` to direct writes by the senders and
/// writes the queued items until `close`, a write failure or the last sender
/// going; a failure is reported to the dispatcher. `relay_stdin` should be
/// non-blocking, so that a sender's direct write never waits.
Task<> start_relay_command_writer(RelayCommandChannel::Receiver commands, UniqueFd relay_stdin,
                                  std::shared_ptr<RelayInputState> input, DispatcherChannel::Sender dispatcher,
                                  std::optional<target_session::TargetLaunch> target = std::nullopt);

/// A target's launch stream as the event reader reads it.
struct LaunchStream {
  target_session::TargetLaunch launch;
  /// Told of each container or microVM the stream's greeting names.
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
};

/// Reads event lines until the end of the stream. `exit_notice` becomes
/// readable once the launcher has exited: what the pipe holds then is read
/// and the stream ends, even if a descendant keeps the pipe open. A target's
/// events come out of its launch stream; when that has ended, the launch's
/// retirement is confirmed, and a failure is reported to the dispatcher.
Task<> start_relay_event_reader(UniqueFd relay_stdout, UniqueFd exit_notice, DispatcherChannel::Sender dispatcher,
                                std::optional<LaunchStream> target = std::nullopt);

/// The grace the relay is given for a `shutdown` taken at `now`: whole
/// milliseconds to `deadline` rounded up, 0 once it passed.
std::uint64_t shutdown_grace_millis(Clock::time_point deadline, Clock::time_point now);

struct DispatcherSetup {
  DispatcherChannel::Receiver input;
  std::shared_ptr<WorkerOperationState> operation_state;
  CommandSenders commands;
  std::shared_ptr<output::WorkerOutput> output;
  output::RecordArtifact record_artifact;
  std::weak_ptr<ClientRecord> client;
  SessionToken session;
  std::shared_ptr<EnvironmentServices> environment;
  Channel<Result<void>>::Sender readiness;
  ReadinessCommitChannel::Receiver commit;
  std::shared_ptr<InterruptState> interrupts;
  std::shared_ptr<ShutdownRecord> shutdown_state;
  /// The end of the launcher's standard error, for a relay that ends before
  /// readiness; none when nobody copies it.
  std::shared_ptr<process::LauncherStderr> launcher_stderr;
};

Task<WorkerOutcome> start_dispatcher(DispatcherSetup setup);

/// The failure text of a semantic event that came before `ready`.
std::string readiness_violation(const protocol::RelayEvent& event);

}  // namespace tarvick::worker_client::client
