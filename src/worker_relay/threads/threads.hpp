#pragma once
/// The relay's forwarding threads. Each moves bytes one way and blocks only
/// in poll (beside its cancellation pipe), in a queue receive, or in waiting
/// for room in the event queue; failures go to the FailureReporter.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.hpp"
#include "common/fd.hpp"
#include "sideband/sideband.hpp"
#include "worker_relay/control.hpp"
#include "worker_relay/event_writer/queue.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_relay {

/// Items of the two writer queues; nothing is the stop marker. The sideband
/// writer's items are message lines (or what is left of one), newline
/// included.
using StdinChannel = Channel<std::optional<std::string>>;
using SidebandChannel = Channel<std::optional<std::string>>;

/// How lines reach the worker's sideband. While the writer thread has nothing
/// queued or in hand, the thread that has a line writes it at once (the
/// descriptor is non-blocking): a message then costs no wake-up of the
/// writer. What does not go out at once is queued, and later lines queue
/// behind it until the writer has caught up, so lines never interleave.
class SidebandOutbox {
 public:
  SidebandOutbox(SidebandChannel::Sender queue, sideband::SidebandWriter writer)
      : queue_(std::move(queue)), writer_(std::move(writer)) {}
  /// Sends one message; false when the writer thread is gone or stopped.
  bool post(const protocol::ServerMessage& message);
  /// Queues the stop marker: nothing is sent after it.
  void close();
  /// The writer thread's side: one queued item is written, or failed.
  void done();

 private:
  /// Writes what it can of `line` now; how many bytes went out.
  std::size_t write_now(std::string_view line);

  std::mutex mutex_;
  std::size_t pending_ = 0;
  bool closed_ = false;
  SidebandChannel::Sender queue_;
  sideband::SidebandWriter writer_;
};

enum class OutputStream { Stdout, Stderr };

/// The worker's standard output and error pipes (non-blocking), shared by
/// their reader threads and the sideband reader. Whatever the worker wrote
/// to them before it wrote a sideband message is in the pipe by the time the
/// message is read, but their own threads may not have read it yet: the
/// sideband reader forwards it first (`forward_after_output`), so that a
/// child's output or a flushed C stream never comes after the
/// `console_output` or `completed` that the worker sent later. Every read
/// and the queueing of its event happen under one lock.
class WorkerOutput {
 public:
  WorkerOutput(UniqueFd stdout_pipe, UniqueFd stderr_pipe);
  int fd(OutputStream stream) const { return pipes_[index(stream)].get(); }

  enum class ReadOutcome { Forwarded, Nothing, Ended, Refused };
  /// One read of at most 8192 bytes as one event (reader mode): Nothing for
  /// a would-block or interrupted read, Ended at the end of the pipe,
  /// Refused when the queue took no more; a read error as its text.
  std::expected<ReadOutcome, std::string> read_once(OutputStream stream, event_writer::RelayEventQueue& events);
  /// Forwards what both pipes hold now, then `event`; false when the queue
  /// refused one of them.
  bool forward_after_output(const protocol::RelayEvent& event, event_writer::RelayEventQueue& events);

 private:
  static std::size_t index(OutputStream stream) { return stream == OutputStream::Stdout ? 0 : 1; }
  std::expected<ReadOutcome, std::string> read_locked(OutputStream stream, std::size_t limit,
                                                      event_writer::RelayEventQueue& events);

  std::mutex mutex_;
  std::array<UniqueFd, 2> pipes_;
  std::array<bool, 2> ended_{};
};

struct RelayStdinInputs {
  FailureReporter failures;
  ControlSender control;
  std::shared_ptr<SidebandOutbox> sideband;
  StdinChannel::Sender stdin_queue;
  UniqueFd cancel;
  int stdin_fd = 0;
};
/// Reads RelayCommand lines and routes them: worker messages to the sideband
/// writer, stdin data to the stdin writer, interrupts and shutdowns to the
/// supervisor. Ends at a shutdown, at the end of input (asking for a
/// one-second shutdown), at a bad line, or when cancelled.
void read_relay_stdin(RelayStdinInputs in);

struct WorkerStdinInputs {
  StdinChannel::Receiver queue;
  FailureReporter failures;
  std::shared_ptr<SharedRelayState> shared;
  std::shared_ptr<event_writer::RelayEventQueue> events;
  UniqueFd pipe;  ///< non-blocking write end of the worker's stdin
  UniqueFd cancel;
};
/// Writes queued chunks to the worker's standard input; closes it when done.
/// Input for a worker that closed its standard input is dropped with a
/// `console_diagnostic` saying so.
void write_worker_stdin(WorkerStdinInputs in);

struct WorkerSidebandWriterInputs {
  SidebandChannel::Receiver queue;
  std::shared_ptr<SidebandOutbox> outbox;
  FailureReporter failures;
  sideband::SidebandWriter writer;
  std::shared_ptr<SharedRelayState> shared;
  UniqueFd cancel;
};
/// Writes the queued lines to the worker's sideband.
void write_worker_sideband(WorkerSidebandWriterInputs in);

struct WorkerOutputInputs {
  FailureReporter failures;
  std::shared_ptr<event_writer::RelayEventQueue> events;
  std::shared_ptr<SharedRelayState> shared;
  std::shared_ptr<WorkerOutput> output;  ///< holds the pipe of `stream`
  UniqueFd cancel;
  OutputStream stream;
};
/// Turns each read of the worker's output into one event.
void read_worker_output(WorkerOutputInputs in);

struct WorkerSidebandReaderInputs {
  FailureReporter failures;
  ControlSender control;
  sideband::SidebandReader reader;
  std::shared_ptr<event_writer::RelayEventQueue> events;
  std::shared_ptr<SharedRelayState> shared;
  UniqueFd cancel;
  /// The worker's output, forwarded up to now before each message; none in
  /// tests of the sideband alone.
  std::shared_ptr<WorkerOutput> output;
};
/// Forwards every WorkerMessage line as the RelayEvent of the same name,
/// after the worker's output written before it.
void read_worker_sideband(WorkerSidebandReaderInputs in);

/// Waits, without reaping, for the worker to exit and tells the supervisor.
void watch_worker_exit(ControlSender control, pid_t worker);

/// The signals that the relay blocks in every thread and takes from
/// `RelaySignalInputs::signals`: SIGCHLD, SIGTERM, SIGHUP and SIGINT.
sigset_t relay_signals();

struct RelaySignalInputs {
  UniqueFd signals;  ///< a signalfd of relay_signals()
  UniqueFd cancel;
  pid_t worker = -1;
  pid_t keeper = -1;  ///< the worker's group keeper, ended by its own owner
  std::shared_ptr<SharedRelayState> shared;
};
/// The relay is the subreaper of the worker's tree. This thread reaps the
/// orphans handed to it as they end; on SIGTERM, SIGHUP or SIGINT it kills
/// the worker's group and every orphan and ends the relay by that signal;
/// when cancelled it kills and reaps every orphan left (sparing the worker
/// unless `SharedRelayState::worker_reaped`) and returns.
void handle_relay_signals(RelaySignalInputs in);

/// One read of worker output as an event: `stdout`/`stderr` when the bytes
/// are UTF-8, else `stdout_bytes`/`stderr_bytes` in base64.
protocol::RelayEvent output_event(OutputStream stream, std::string_view bytes);

/// How long a drained pipe may stay empty without closing before the drain
/// gives up on it.
inline constexpr std::chrono::milliseconds kDrainIdleLimit{100};

/// Reads a non-blocking output pipe to its end (or until it stays empty for
/// kDrainIdleLimit), queueing one event per read; an error text on failure.
std::optional<std::string> drain_worker_output(WorkerOutput& output, OutputStream stream,
                                               event_writer::RelayEventQueue& events);

/// Adds O_NONBLOCK: "failed to read relay descriptor flags: {}" or
/// "failed to configure relay descriptor: {}".
Result<void> set_nonblocking(int fd);

/// Consumes the sideband lines that are complete, forwarding each as an
/// event in reader mode, after what `output` (when given) holds.
enum class FramesOutcome { NeedMoreInput, QueueClosed };
std::expected<FramesOutcome, std::string> read_worker_frames(sideband::SidebandReader& reader,
                                                             event_writer::RelayEventQueue& events,
                                                             WorkerOutput* output = nullptr);

}  // namespace tarvick::worker_relay
