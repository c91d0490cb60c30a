#pragma once
/// The server's one worker client: the shared record through which every
/// `send`, the response recovery path and the final shutdown reach the
/// worker session.
///
/// Locks, taken in this order and never against it: the two read/write locks
/// (held across whole operations, or only tried), the "worker lock", the
/// "worker environment lock", the "worker evaluation lock", the "worker
/// lifecycle lock"; the output's own lock last, only for a copy or append.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/poison.hpp"
#include "common/timer_queue.hpp"
#include "output/worker_output.hpp"
#include "sandbox/git_protection/server_memory.hpp"
#include "sandbox/installation.hpp"
#include "target_session/session.hpp"
#include "transcript/recorder.hpp"
#include "worker_client/client/environment.hpp"
#include "worker_client/client/relay_worker.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::client {

/// One session generation; compared by identity only.
struct SessionMarker {};
/// Marks a restart or interrupt holding session control; by identity.
struct SessionControlMarker {};
using SessionControlToken = std::shared_ptr<const SessionControlMarker>;

struct WorkerStartAttempt;

/// Where the session stands.
struct PhaseOpen {};
struct PhaseRestarting {
  Clock::time_point deadline;
};
struct PhaseShuttingDown {
  Clock::time_point deadline;
};
using Phase = std::variant<PhaseOpen, PhaseRestarting, PhaseShuttingDown>;

/// Guarded by the "worker lifecycle lock".
struct LifecycleState {
  Phase phase = PhaseOpen{};
  std::optional<WorkerShutdownHandle> worker_handle;
  std::shared_ptr<OperationControl> active_operation;
  /// While a restart runs: the session that asked for it, and whether it
  /// installs new requirements.
  std::optional<std::pair<SessionToken, bool>> restart_origin;
  struct StartEntry {
    std::weak_ptr<WorkerStartAttempt> attempt;
    /// The record itself, recognised even while it is being destroyed.
    const void* identity = nullptr;
    bool interrupted = false;
  };
  std::optional<StartEntry> start_attempt;
  SessionToken session = std::make_shared<const SessionMarker>();
  SessionControlToken session_control;
  bool environment_changed = false;
};

/// The worker slot: never started, running, or retired after a worker ran.
struct WorkerSlot {
  struct NotStarted {};
  struct Retired {};
  std::variant<NotStarted, std::unique_ptr<RelayWorker>, Retired> state = NotStarted{};

  RelayWorker* running() {
    auto* worker = std::get_if<std::unique_ptr<RelayWorker>>(&state);
    return worker ? worker->get() : nullptr;
  }
};

/// The cell being evaluated, with the session it belongs to.
using ActiveEvaluation = std::optional<std::pair<SessionToken, std::shared_ptr<evaluation::Evaluation>>>;

/// Runs a blocking body on another thread (the server's blocking pool); the
/// body catches what it must itself.
using BlockingRunner = std::function<void(std::function<void()> body)>;

/// What the client's construction is given.
struct ClientSettings {
  std::string worker_program;
  std::vector<std::string> worker_arguments;
  std::optional<std::string> relay_program;
  bool no_sandbox = false;
  json::Object sandbox_settings;
  std::optional<SessionEnvironment> environment;
  /// The server was started with dynamic resolution turned off.
  bool resolution_turned_off = false;
  /// This program's own executable, which the relay command starts.
  std::string executable;
  std::shared_ptr<TimerQueue> timers;
  /// Handlers of the worker's environment requests.
  std::shared_ptr<EnvironmentServices> environment_services;
  /// Where a cell's task runs; a thread of its own when not given.
  BlockingRunner run_blocking;
  /// The target the worker runs on (its session, probed at start-up); none
  /// for this host.
  std::optional<target_session::TargetSession> target;
};

/// The worker client's record: its settings, the worker and evaluation
/// slots, the session's environment and lifecycle, and the locks over them.
/// Every `send`, the recovery path and the shutdown share it; the worker's
/// event dispatcher holds it only weakly. (The server's interface to it is
/// `server::WorkerClient`, which `send/session_client` implements.)
struct ClientRecord {
  explicit ClientRecord(ClientSettings settings);

  const bool environment_present;
  const std::string worker_program;
  const std::vector<std::string> worker_arguments;
  const json::Object sandbox_settings;
  const std::optional<std::string> relay_program;
  const bool no_sandbox;
  /// Whether the session can resolve environments at run time. It only
  /// ever goes from true to false: when the built-in environment could not
  /// be prepared, the session falls back to the ambient one for good.
  std::atomic<bool> dynamic_environment_resolution;
  /// The server was started with dynamic resolution turned off
  /// (`TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION`), not left without it.
  const bool resolution_turned_off;
  const std::string executable;
  const std::shared_ptr<TimerQueue> timers;
  const std::shared_ptr<EnvironmentServices> environment_services;
  /// The check of the installation around `executable`, made at the first
  /// sandboxed start and kept; absent without the sandbox.
  const std::shared_ptr<sandbox::installation::KeptInstallationCheck> installation_check;
  /// The git paths the sandboxed starts kept read-only, kept again by every
  /// later start; absent without the sandbox.
  const std::shared_ptr<sandbox::git_protection::RepositoryLedger> repository_ledger;
  /// Where cell tasks run; the server sets its pool here once, before the
  /// first `send`.
  BlockingRunner run_blocking;
  const std::shared_ptr<output::WorkerOutput> output;
  /// The target the worker runs on; none for this host. Each worker start
  /// builds its launch plan from it.
  const std::optional<target_session::TargetSession> target;

  /// The "recording lock": the session recorder, which a container
  /// target's launch stream tells of each new container.
  PoisonableMutex recording_mutex;
  std::shared_ptr<transcript::TranscriptRecorder> recorder;

  /// The "worker environment lock".
  PoisonableMutex environment_mutex;
  std::optional<SessionEnvironment> environment;

  /// The "worker lock".
  PoisonableMutex worker_mutex;
  WorkerSlot worker;

  /// The "worker evaluation lock".
  PoisonableMutex evaluation_mutex;
  ActiveEvaluation evaluation;

  /// Ordinary sends share it; a restart takes it whole once the worker has
  /// been replaced.
  std::shared_mutex session_control_lock;
  /// A requirement preparation holds it whole; what must not overlap one
  /// shares it, never waiting.
  std::shared_mutex preparation_lock;

  /// The "worker lifecycle lock".
  PoisonableMutex lifecycle_mutex;
  LifecycleState lifecycle;
};

/// A new client in its initial state.
std::shared_ptr<ClientRecord> new_shared_state(ClientSettings settings);

/// Replaces the session recorder under the "recording lock".
void set_transcript_recorder(ClientRecord& client, std::shared_ptr<transcript::TranscriptRecorder> recorder);
/// The session recorder, if any, read under the "recording lock".
std::shared_ptr<transcript::TranscriptRecorder> transcript_recorder(ClientRecord& client);

inline constexpr std::string_view kWorkerLockPoisoned = "worker lock poisoned";
inline constexpr std::string_view kEnvironmentLockPoisoned = "worker environment lock poisoned";
inline constexpr std::string_view kEvaluationLockPoisoned = "worker evaluation lock poisoned";
inline constexpr std::string_view kLifecycleLockPoisoned = "worker lifecycle lock poisoned";
inline constexpr std::string_view kWorkerNotRunning = "worker is not running";

/// The locked evaluation slot; a finished evaluation has already left it.
class EvaluationSlot {
 public:
  ActiveEvaluation& operator*() { return slot_; }
  ActiveEvaluation* operator->() { return &slot_; }

 private:
  friend Result<EvaluationSlot> lock_evaluation(ClientRecord& client);
  EvaluationSlot(PoisonableMutex& mutex, ActiveEvaluation& slot)
      : guard_(std::make_unique<PoisonableMutex::Guard>(mutex)), slot_(slot) {}
  std::unique_ptr<PoisonableMutex::Guard> guard_;
  ActiveEvaluation& slot_;
};
Result<EvaluationSlot> lock_evaluation(ClientRecord& client);

/// Shared access to the preparation lock without waiting; "session is
/// preparing requirements" while a preparation holds it.
Result<std::shared_lock<std::shared_mutex>> share_preparation_lock(ClientRecord& client);

/// How stopping the worker in the slot went.
struct SlotStop {
  struct NeverStarted {};
  struct AlreadyRetired {};
  struct Stopped {
    WorkerOutcome outcome;
    bool failure_recorded = false;
  };
  std::variant<NeverStarted, AlreadyRetired, Stopped> value;
};
/// Stops a running worker and marks the slot retired. The caller holds the
/// "worker lock".
Result<SlotStop> stop_worker_in_slot(WorkerSlot& slot);

/// "{primary}; additionally failed to stop the worker: {failure}".
Error append_stop_failure(Error primary, const Error& failure);

/// The relay command line: the relay (this program's `worker-relay`, or the
/// given relay program) followed by the worker's command line.
std::vector<std::string> relay_command_line(const std::string& executable, const std::optional<std::string>& relay_program,
                                            const std::string& worker_program,
                                            const std::vector<std::string>& worker_arguments);

}  // namespace tarvick::worker_client::client
