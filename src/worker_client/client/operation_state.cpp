// The worker's operation state: admissions, the preparation reservation,
// the operation in flight and the worker's failure or retirement.

#include "worker_client/client/operation_state.hpp"

#include <fmt/format.h>

#include <utility>

#include "worker_client/evaluation/cell_start.hpp"

namespace tarvick::worker_client::client {

// Keeps at most one operation per worker and refuses new ones once the worker has failed or is
// retiring, all under the state's mutex. Preparation takes two steps, a reservation and then the
// operation that uses it, while an evaluation begins directly, after waiting for a resolving R
// callback. Each begin stores the sending end of an answer channel and returns the receiving end.
// Failure and retirement answer that sender after unlocking and wake the waiters.
std::shared_ptr<WorkerOperationState> new_operation_state() { return std::make_shared<WorkerOperationState>(); }

// The caller must hold the state's mutex. The order decides the message: a recorded failure
// explains more than retirement or a busy worker, so it is reported first.
Result<void> check_operation_admission(const OperationStateFields& fields) {
  if (fields.failure) return fail(*fields.failure);
  if (fields.retiring) return fail("worker is retiring");
  if (fields.operation) return fail("worker already has an active operation");
  return {};
}

std::string idle_callback_input_text(std::string_view rendered) {
  return fmt::format(
      "idle R callback requested input {} during requirement preparation; collect callback input with send before "
      "preparing requirements",
      rendered);
}

Result<std::variant<PreparationReserved, PreparationNotPrepared>> reserve_environment_preparation(
    WorkerOperationState& state) {
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  OperationStateFields& f = state.fields;
  if (Result<void> admitted = check_operation_admission(f); !admitted) return std::unexpected(admitted.error());
  // A callback in the way is an ordinary outcome, returned as a value with its reason, so the
  // caller can tell it from a broken or busy worker.
  if (f.runtime_r_callback != RuntimeRCallback::None) {
    return PreparationNotPrepared{
        "requirements were not prepared because an idle runtime R callback owns environment changes"};
  }
  if (f.preparation_reserved) return fail("worker environment preparation is already reserved");
  f.preparation_reserved = true;
  return PreparationReserved{};
}

Result<AnswerChannel::Receiver> begin_preparation_operation(
    WorkerOperationState& state, std::variant<WorkerOperation::RPreparation, WorkerOperation::PythonPreparation> kind) {
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  OperationStateFields& f = state.fields;
  if (Result<void> admitted = check_operation_admission(f); !admitted) return std::unexpected(admitted.error());
  if (!f.preparation_reserved) return fail("worker environment preparation was not reserved");
  // The request is left in place, so a later evaluation can still take it over.
  if (f.idle_input_request) return fail(idle_callback_input_text(*f.idle_input_request));
  auto [sender, receiver] = AnswerChannel::create();
  bool keeps = false;
  // The evaluation kind is only a placeholder, overwritten by the visit below with the
  // preparation's real kind.
  WorkerOperation operation{std::move(sender), WorkerOperation::EvaluationKind{}};
  std::visit(
      [&](auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        // Read before the move on the next line. Only Python preparation can keep the reservation
        // past its start; R preparation always gives it up here.
        if constexpr (std::is_same_v<K, WorkerOperation::PythonPreparation>) keeps = k.keeps_reservation;
        operation.kind = std::move(k);
      },
      kind);
  if (!keeps) f.preparation_reserved = false;
  f.operation = std::move(operation);
  return std::move(receiver);
}

Result<AnswerChannel::Receiver> begin_evaluation_operation(WorkerOperationState& state, output::WorkerOutput& output,
                                                           const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                                           protocol::Language language, bool worker_was_running,
                                                           std::optional<transcript::CellLog> log,
                                                           std::optional<std::string> log_failure) {
  auto [sender, receiver] = AnswerChannel::create();
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  OperationStateFields& f = state.fields;
  // Waiting releases the mutex, so the worker may fail, retire or gain an operation meanwhile.
  // Admission and poisoning are therefore tested again after every wake-up, which also makes
  // spurious ones harmless.
  for (;;) {
    if (Result<void> admitted = check_operation_admission(f); !admitted) return std::unexpected(admitted.error());
    if (f.runtime_r_callback != RuntimeRCallback::Resolving) break;
    state.changed.wait(guard.lock());
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  }
  // Input that an idle callback asked for passes to this evaluation, and is cleared here so it is
  // not handed on twice.
  if (f.idle_input_request) {
    f.idle_input_request.reset();
    if (Result<void> inherited = evaluation::inherit_input_request(*evaluation); !inherited) {
      return std::unexpected(inherited.error());
    }
  }
  (void)output;
  if (Result<void> opened =
          evaluation::begin_cell_output(*evaluation, std::move(log), std::move(log_failure), worker_was_running);
      !opened) {
    return std::unexpected(opened.error());
  }
  // Registered last: if the input hand-over or the output fails to open, no operation is left
  // behind to block the next one.
  f.operation = WorkerOperation{std::move(sender), WorkerOperation::EvaluationKind{evaluation, language}};
  return std::move(receiver);
}

void release_preparation_reservation(WorkerOperationState& state) {
  auto guard = state.mutex.lock();
  if (!guard.poisoned()) state.fields.preparation_reserved = false;
}

void abort_operation(WorkerOperationState& state) {
  // Declared outside the locked block so that the operation, with its unanswered sender, is
  // destroyed after the unlock.
  std::optional<WorkerOperation> taken;
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return;
    taken = std::exchange(state.fields.operation, std::nullopt);
  }
  state.changed.notify_all();
}

void fail_operations(WorkerOperationState& state, std::string text, bool from_stream_end) {
  std::optional<WorkerOperation> taken;
  {
    // A poisoned lock is taken over: admissions refuse it anyway, but the
    // operation's waiter has no other way to learn that it ended.
    auto guard = state.mutex.lock();
    OperationStateFields& f = state.fields;
    // The first failure wins. After calls with "a" and then "b", admissions keep reporting "a",
    // although an operation taken by the second call is answered with "b".
    if (!f.failure) {
      f.failure = text;
      f.failure_from_stream_end = from_stream_end;
    }
    // Clearing the callback lets an evaluation waiting for it wake up, find the failure and
    // return.
    f.runtime_r_callback = RuntimeRCallback::None;
    f.preparation_reserved = false;
    taken = std::exchange(f.operation, std::nullopt);
  }
  state.changed.notify_all();
  // The reply may already be gone if retirement answered first, so the sender is used at most
  // once.
  if (taken && taken->reply) taken->reply->send(fail(std::move(text)));
}

void retire_operations(WorkerOperationState& state, std::string text) {
  std::optional<AnswerChannel::Sender> reply;
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return;
    OperationStateFields& f = state.fields;
    f.runtime_r_callback = RuntimeRCallback::None;
    f.preparation_reserved = false;
    f.retiring = true;
    // Only the reply is taken. The operation itself stays registered, so its evaluation can still
    // be found while the worker retires.
    if (f.operation) reply = std::exchange(f.operation->reply, std::nullopt);
  }
  state.changed.notify_all();
  if (reply) reply->send(fail(std::move(text)));
}

Result<IdleSnapshot> idle_state_snapshot(WorkerOperationState& state, output::WorkerOutput& output) {
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  // Sealed under the state's mutex so that the interval, the failure and the pending input
  // describe the same moment.
  std::uint64_t interval = output::seal_interval(output);
  return IdleSnapshot{state.fields.failure, interval, state.fields.idle_input_request.has_value()};
}

// The pointer is borrowed from the registered operation: use it under the mutex, or while
// something else keeps the evaluation alive. Null both when idle and during a preparation.
evaluation::Evaluation* running_evaluation(OperationStateFields& f) {
  if (!f.operation) return nullptr;
  auto* kind = std::get_if<WorkerOperation::EvaluationKind>(&f.operation->kind);
  return kind ? kind->evaluation.get() : nullptr;
}

// A Python preparation does not count, since only evaluations carry a language.
bool python_cell_running(const OperationStateFields& f) {
  if (!f.operation) return false;
  const auto* kind = std::get_if<WorkerOperation::EvaluationKind>(&f.operation->kind);
  return kind != nullptr && kind->language == protocol::Language::Python;
}

}  // namespace tarvick::worker_client::client
