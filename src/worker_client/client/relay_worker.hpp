#pragma once
/// The worker client's handle of one worker behind its relay: the channels
/// to the relay's command writer and to the worker's event dispatcher, the
/// launcher, the worker's threads, and the commands, cells, preparations and
/// interrupts that go through them. The ordered retirement of the worker is
/// `worker_retirement`.
///
/// A `WorkerHandles` is a clone of everything a command, an interrupt, a
/// shutdown request or the ordered retirement needs. The lifecycle keeps one
/// so that a restart or the server's shutdown reaches a worker that a cell
/// is using, and a cell waits for its worker's answer on one, so it never
/// holds the "worker lock" while the worker works.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/poison.hpp"
#include "common/task.hpp"
#include "worker_client/client/launcher.hpp"
#include "worker_client/client/operation_state.hpp"
#include "worker_client/client/relay_commands.hpp"
#include "worker_client/client/worker_outcome.hpp"
#include "protocol/messages.hpp"
#include "launch_protocol/retirement.hpp"
#include "target_session/session.hpp"

namespace tarvick::worker_client::client {

/// An item for the worker's event dispatcher thread.
struct DispatcherInput {
  struct Failed {
    std::string text;
  };
  struct RetireOperation {
    std::string text;
    Channel<std::monostate>::Sender reply;
  };
  /// The relay event reader's last item.
  struct StreamEnded {};
  std::variant<protocol::RelayEvent, Failed, RetireOperation, StreamEnded> item;
};

using DispatcherChannel = Channel<DispatcherInput>;

/// The two ways into a worker: commands for the relay, notes for the
/// dispatcher (such as a writer found stopped).
struct CommandSenders {
  RelayCommandSender relay;
  DispatcherChannel::Sender dispatcher;
};

/// Whether the spawn accepted the ready worker.
struct ReadinessCommit {
  struct Committed {};
  struct ShutdownRequested {};
  struct Failed {
    std::string text;
  };
  std::variant<Committed, ShutdownRequested, Failed> value;
};
using ReadinessCommitChannel = Channel<ReadinessCommit>;

/// Consumed once: by the spawn's commitment, a shutdown request, or a failed
/// start, whichever comes first.
struct ReadinessCommitSlot {
  std::mutex mutex;
  std::optional<ReadinessCommitChannel::Sender> sender;
};
/// Sends through the slot if it still holds its sender; false when empty.
bool send_readiness_commit(ReadinessCommitSlot& slot, ReadinessCommit commit);

/// Interrupts waiting for their `interrupt_result`.
struct InterruptState {
  PoisonableMutex mutex;
  std::optional<std::string> closed;
  std::map<std::uint64_t, Channel<Result<void>>::Sender> pending;
  std::uint64_t next_request_id = 0;
};

/// When the relay was asked to shut down and when it said it began.
struct ShutdownRecord {
  PoisonableMutex mutex;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> requested;
};

struct WorkerHandles {
  CommandSenders commands;
  std::shared_ptr<WorkerOperationState> operation_state;
  std::shared_ptr<InterruptState> interrupts;
  std::shared_ptr<ShutdownRecord> shutdown_state;
  std::shared_ptr<ReadinessCommitSlot> readiness_commit;
  std::shared_ptr<LauncherCell> launcher;
};
/// The handle the lifecycle keeps for restart and shutdown.
using WorkerShutdownHandle = WorkerHandles;

/// The worker's threads, taken out by the first stop.
struct ThreadRecord {
  /// The writer's own senders, dropped when it is closed.
  CommandSenders writer_senders;
  Task<> writer;
  Task<WorkerOutcome> dispatcher;
  Task<> reader;
  /// Copies the launcher's standard error on (`launcher_stderr`).
  Task<> stderr_copier;
  /// A duplicate of the relay's standard output, polled for hang-up.
  UniqueFd stdout_monitor;
};

struct RelayWorker {
  RelayWorker() = default;
  RelayWorker(RelayWorker&&) noexcept = default;
  RelayWorker& operator=(RelayWorker&&) noexcept = default;
  /// A worker dropped without a stop lets its threads go without waiting;
  /// the launcher is retired when its last holder lets go.
  ~RelayWorker();

  /// Cloned into each cell for its stdin.
  CommandSenders stdin_sender;
  WorkerHandles handles;
  std::optional<ThreadRecord> threads;
  /// Targets only: the plan's record and the flag its launch stream reader
  /// stores, confirmed when the worker is stopped.
  std::optional<target_session::TargetLaunch> target_launch;

  WorkerShutdownHandle shutdown_handle() const { return handles; }
};

/// Puts a command on the relay's queue; "worker relay command writer
/// stopped" (also told to the dispatcher) once the writer has ended.
Result<void> send_relay_command(const CommandSenders& senders, protocol::RelayCommand command);
/// "worker relay command writer stopped", told to the dispatcher too.
Error command_writer_stopped(const CommandSenders& senders);

/// Hands a cell to the worker: creates its raw log, installs the operation,
/// attaches stdin and queues the `evaluate` command. The receiver then gives
/// the worker's answer (`await_evaluation_answer`).
Result<AnswerChannel::Receiver> dispatch_to_worker(const WorkerHandles& worker, output::WorkerOutput& output,
                                                  protocol::Language language, std::string source,
                                                  const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                                  bool worker_was_running);
/// Waits, without any lock, until the worker completed the dispatched cell.
Result<void> await_evaluation_answer(AnswerChannel::Receiver& receiver);
/// Both of the above.
Result<void> evaluate_in_worker(const WorkerHandles& worker, output::WorkerOutput& output, protocol::Language language,
                                std::string source, const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                bool worker_was_running);
/// Prepares an R library in the running worker.
Result<Result<void>> prepare_r_in_worker(const WorkerHandles& worker, std::string library, RPreparationHook hook);
/// Prepares Python packages in the running worker.
Result<Result<void>> prepare_python_in_worker(const WorkerHandles& worker, std::vector<std::string> packages,
                                              bool keeps_reservation, PythonPreparationHook hook);
Result<bool> has_recorded_failure(const WorkerHandles& worker);

/// SIGINT to the worker through the relay, and the wait for its result.
Result<void> interrupt_worker(const WorkerHandles& worker);
/// The relay's `interrupt_result` for request `id`.
Result<void> complete_interrupt(InterruptState& state, std::uint64_t id, std::optional<std::string> error);
/// Every pending and later interrupt fails with the first reason given.
void fail_pending_interrupts(InterruptState& state, const std::string& reason);

/// Sends `close` and lets go of the writer's own senders.
void close_command_writer(ThreadRecord& threads);
}  // namespace tarvick::worker_client::client
