#pragma once
/// The one operation a worker performs for the client at a time (a cell, or
/// a step of an environment preparation), who waits for its result, the
/// reservation an environment preparation holds, and the worker's failure or
/// retirement. The dispatch of worker messages that changes this state is
/// `event_dispatch`.
///
/// Lock order: the client's lifecycle lock may be held when this state's
/// lock ("worker operation state lock") is taken, never the reverse.

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/poison.hpp"
#include "output/worker_output.hpp"
#include "protocol/payloads.hpp"
#include "worker_client/client/environment.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::client {

/// Called once with the worker's answer to a preparation: nothing on
/// success, else the worker's message. What it returns is the preparation's
/// result.
using RPreparationHook = std::function<Result<void>(std::optional<std::string> failure)>;
using PythonPreparationHook =
    std::function<Result<void>(std::optional<std::string> failure, std::optional<PendingPythonActivation>)>;

struct EvaluationCompleted {};
struct RPreparationResult {
  Result<void> value;
};
struct PythonPreparationResult {
  Result<void> value;
};
/// What the waiting caller of an operation receives.
using OperationOutcome = std::variant<EvaluationCompleted, RPreparationResult, PythonPreparationResult>;
using OperationAnswer = Result<OperationOutcome>;
using AnswerChannel = Channel<OperationAnswer>;

struct WorkerOperation {
  struct EvaluationKind {
    std::shared_ptr<evaluation::Evaluation> evaluation;
    /// The cell's language: the worker's Python starts in a Python cell.
    protocol::Language language = protocol::Language::R;
  };
  struct RPreparation {
    std::string library;
    RPreparationHook hook;
  };
  struct PythonPreparation {
    PythonPreparationHook hook;
    bool keeps_reservation = false;
  };
  /// Absent once a retirement cancelled the operation; it stays so that its
  /// late result is recognised and dropped.
  std::optional<AnswerChannel::Sender> reply;
  std::variant<EvaluationKind, RPreparation, PythonPreparation> kind;
};

enum class RuntimeRCallback { None, Resolving, AwaitingActivation };

struct OperationStateFields {
  std::optional<WorkerOperation> operation;
  /// The first failure recorded; later admissions are refused with it.
  std::optional<std::string> failure;
  bool failure_from_stream_end = false;
  /// The rendered prompt of an input request made while nothing ran.
  std::optional<std::string> idle_input_request;
  bool preparation_reserved = false;
  bool retiring = false;
  RuntimeRCallback runtime_r_callback = RuntimeRCallback::None;
};

struct WorkerOperationState {
  PoisonableMutex mutex;
  std::condition_variable changed;
  OperationStateFields fields;
};

inline constexpr std::string_view kOperationStatePoisoned = "worker operation state lock poisoned";
inline constexpr std::string_view kCommandWriterStoppedText = "worker relay command writer stopped";
inline constexpr std::string_view kDispatcherTaskFailed = "worker event dispatcher task failed";

std::shared_ptr<WorkerOperationState> new_operation_state();

/// Refuses with the recorded failure, "worker is retiring" or "worker already
/// has an active operation". The caller holds the lock.
Result<void> check_operation_admission(const OperationStateFields& fields);

/// The three answers of a preparation reservation.
struct PreparationReserved {};
struct PreparationNotPrepared {
  std::string notice;
};
Result<std::variant<PreparationReserved, PreparationNotPrepared>> reserve_environment_preparation(
    WorkerOperationState& state);
/// Installs an R or Python preparation; returns where its answer arrives.
Result<AnswerChannel::Receiver> begin_preparation_operation(
    WorkerOperationState& state, std::variant<WorkerOperation::RPreparation, WorkerOperation::PythonPreparation> kind);
/// Installs a cell: waits while an R package resolution is under way, hands
/// a pending idle input request to the cell and opens the cell's output.
/// `worker_was_running` takes the output printed before the cell into it.
/// The cell's raw log (or why it could not be created) is installed with it.
Result<AnswerChannel::Receiver> begin_evaluation_operation(WorkerOperationState& state, output::WorkerOutput& output,
                                                           const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                                           protocol::Language language, bool worker_was_running,
                                                           std::optional<transcript::CellLog> log = std::nullopt,
                                                           std::optional<std::string> log_failure = std::nullopt);
void release_preparation_reservation(WorkerOperationState& state);
/// Takes a just-installed operation out again because it never reached the
/// worker; its waiter is not told.
void abort_operation(WorkerOperationState& state);
/// Records the first failure and ends the operation in flight with `text`,
/// also when the lock was poisoned: its waiter must still be answered.
void fail_operations(WorkerOperationState& state, std::string text, bool from_stream_end);
/// Marks the worker retiring and cancels the operation in flight (it stays
/// installed without a waiter).
void retire_operations(WorkerOperationState& state, std::string text);

/// What idle output collection needs, read under the lock.
struct IdleSnapshot {
  std::optional<std::string> failure;
  std::uint64_t interval;
  bool idle_input_requested;
};
Result<IdleSnapshot> idle_state_snapshot(WorkerOperationState& state, output::WorkerOutput& output);

/// "idle R callback requested input {rendered} during requirement
/// preparation; ...": a preparation meets an input request of an idle R
/// callback.
std::string idle_callback_input_text(std::string_view rendered);

/// The evaluation in flight, if the operation is one. The caller holds the
/// lock.
evaluation::Evaluation* running_evaluation(OperationStateFields& fields);
/// Whether the operation in flight is a Python cell. The caller holds the
/// lock.
bool python_cell_running(const OperationStateFields& fields);

}  // namespace tarvick::worker_client::client
