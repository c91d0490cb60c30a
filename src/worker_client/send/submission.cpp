// Cell submission and the worker started on demand for it.

#include "worker_client/send/submission.hpp"

#include <fmt/format.h>

#include "common/blocking_pool.hpp"
#include "worker_client/client/relay_worker.hpp"
#include "worker_client/evaluation/reply_settlement.hpp"
#include "worker_client/send/worker_start.hpp"

namespace tarvick::worker_client::send {

Result<std::shared_lock<std::shared_mutex>> enter_session(client::ClientRecord& client) {
  std::shared_lock permit(client.session_control_lock, std::try_to_lock);
  if (!permit.owns_lock()) return fail("session control is in progress");
  if (Result<client::SessionToken> token = client::lifecycle::current_session_token(client); !token) {
    return std::unexpected(token.error());
  }
  return permit;
}

namespace {

constexpr std::string_view kInterruptedBeforeStart = "cell interrupted before it reached the worker";

/// The admission of a cell: under the control that carries it, or with no
/// control held at all.
Result<void> admit(client::ClientRecord& client, const client::SessionToken& token,
                   const client::lifecycle::SessionControlGuard* control) {
  if (control != nullptr) return client::lifecycle::admit_under_session_control(client, control->control(), token);
  return client::lifecycle::ensure_no_session_control(client, token);
}

/// Ends the evaluation with `message` as its notice (not shown once a
/// settlement took the record over).
void end_with(evaluation::Evaluation& evaluation, std::string message) {
  output::WorkerExitReport report = evaluation::evaluate_failure_notice(evaluation, std::move(message));
  evaluation::record_worker_exit(evaluation, report, evaluation::CompletionKind::Finished);
}

/// The end of a cell task that ended abnormally: the cell ends with why, so
/// that no poll waits for it for ever.
void end_failed_task(evaluation::Evaluation& record) {
  output::WorkerExitReport report;
  report.message = fmt::format("worker task failed: {}", detail::describe_current_exception());
  report.force_notices = true;
  evaluation::record_worker_exit(record, report, evaluation::CompletionKind::Finished);
}

}  // namespace

Result<BegunEvaluation> begin_evaluation(const std::shared_ptr<client::ClientRecord>& client, Cell cell,
                                         std::optional<std::string> stdin_text, const client::SessionToken& token,
                                         CallIdentity call, const client::lifecycle::SessionControlGuard* control,
                                         std::optional<output::Response>& prefix) {
  if (Result<void> admitted = admit(*client, token, control); !admitted) return std::unexpected(admitted.error());
  std::shared_ptr<evaluation::Evaluation> record;
  std::shared_ptr<client::WorkerStartAttempt> attempt;
  std::optional<evaluation::PollGuard> claim;
  {
    Result<client::EvaluationSlot> slot = client::lock_evaluation(*client);
    if (!slot) return std::unexpected(slot.error());
    if ((**slot).has_value()) return fail("worker is already evaluating a cell; poll without a code field");
    if (Result<void> admitted = admit(*client, token, control); !admitted) return std::unexpected(admitted.error());
    Result<std::shared_ptr<client::WorkerStartAttempt>> started = client::lifecycle::begin_worker_start(client, token);
    if (!started) return std::unexpected(started.error());
    attempt = std::move(*started);
    output::Response idle = output::flush_and_take_output(*client->output);
    output::Response first = prefix ? std::move(*prefix) : output::Response();
    prefix.reset();
    record = evaluation::new_evaluation(client->output, std::move(first), std::move(idle), control != nullptr,
                                        evaluation::schedule_on(client->timers));
    record->state.waits_for_worker_start = attempt != nullptr;
    record->recorder = std::move(call.recorder);
    record->call_id = call.call_id;
    Result<evaluation::PollGuard> claimed = evaluation::claim_poll(record, std::move(call.cancelled));
    if (!claimed) throw InvariantViolation("a new evaluation must accept its first wait claim");
    claim.emplace(std::move(*claimed));
    if (stdin_text) {
      if (!evaluation::write_stdin(*record, std::move(*stdin_text))) {
        throw InvariantViolation("a new evaluation must accept initial stdin");
      }
    }
    **slot = std::pair{token, record};
  }
  // A cell for a worker that runs, outside a restart or an interrupt, is
  // handed to it on this thread: waking a pool thread first would only delay
  // it. Starting a worker takes long, so that stays on the cell's task.
  if (attempt == nullptr && control == nullptr && dispatch_to_running_worker(client, cell, record, token)) {
    return BegunEvaluation{std::move(record), std::move(*claim)};
  }
  client->run_blocking([client, cell = std::move(cell), record, token, attempt = std::move(attempt)]() mutable {
    try {
      run_on_worker(client, cell, record, token, std::move(attempt));
    } catch (...) {
      end_failed_task(*record);
    }
  });
  return BegunEvaluation{std::move(record), std::move(*claim)};
}

Result<BegunEvaluation> start_cell(const std::shared_ptr<client::ClientRecord>& client,
                                   const client::SessionToken& token, Cell cell, std::optional<std::string> stdin_text,
                                   CallIdentity call) {
  std::optional<output::Response> no_prefix;
  return begin_evaluation(client, std::move(cell), std::move(stdin_text), token, std::move(call), nullptr, no_prefix);
}

namespace {

/// The worker that failed the cell is retired; a worker that exited is
/// replaced, and the cell ends saying which happened.
void retire_and_replace(const std::shared_ptr<client::ClientRecord>& client,
                        const std::shared_ptr<evaluation::Evaluation>& record, const client::SessionToken& token,
                        const client::WorkerOperationState* failed_worker, output::WorkerExitReport notice) {
  std::optional<client::WorkerOutcome> outcome;
  {
    auto guard = client->worker_mutex.lock();
    if (guard.poisoned()) {
      notice.message =
          client::append_stop_failure(Error(notice.message), Error(std::string(client::kWorkerLockPoisoned))).message();
      evaluation::record_worker_exit(*record, notice, evaluation::CompletionKind::Finished);
      return;
    }
    client::RelayWorker* running = client->worker.running();
    // A worker already replaced (by a restart, say) is not this task's to
    // retire.
    if (running == nullptr || running->handles.operation_state.get() != failed_worker) {
      evaluation::record_worker_exit(*record, notice, evaluation::CompletionKind::Finished);
      return;
    }
    Result<std::optional<client::WorkerOutcome>> retired =
        client::lifecycle::retire_failed_worker(*client, client->worker, token);
    if (!retired) {
      notice.message = client::append_stop_failure(Error(notice.message), retired.error()).message();
      evaluation::record_worker_exit(*record, notice, evaluation::CompletionKind::Finished);
      return;
    }
    // The retired worker took the session's objects with it; the reply
    // says so, unless a restart took the cell over and its own reply says it.
    notice.state_lost = notice.force_notices;
    if (!*retired) {
      evaluation::record_worker_exit(*record, notice, evaluation::CompletionKind::Finished);
      return;
    }
    outcome = std::move(*retired);
  }
  // The worker lock is let go before the preparation lock is waited for: a
  // preparation holds that lock whole and then takes the worker lock, so
  // waiting here with the worker lock held would deadlock with it.
  std::shared_lock permit(client->preparation_lock);
  auto guard = client->worker_mutex.lock();
  output::WorkerExitReport failure = client::exit_report(notice.message, outcome);
  failure.force_notices = notice.force_notices;
  failure.state_lost = notice.state_lost;
  if (guard.poisoned()) {
    failure.message =
        client::append_stop_failure(Error(failure.message), Error(std::string(client::kWorkerLockPoisoned))).message();
    evaluation::record_worker_exit(*record, failure, evaluation::CompletionKind::Finished);
    return;
  }
  // The session may have moved on while this task waited.
  if (!client::lifecycle::ensure_current_session(*client, token) || client->worker.running() != nullptr) {
    evaluation::record_worker_exit(*record, failure, evaluation::CompletionKind::Finished);
    return;
  }
  if (Result<void> recorded = evaluation::record_worker_failure(*record, failure); !recorded) {
    evaluation::record_worker_exit(*record, failure, evaluation::CompletionKind::Finished);
    return;
  }
  if (Result<void> started = start_worker(client, client->worker, token); !started) {
    output::WorkerExitReport start_failure;
    start_failure.message = append_clear_handle_failure(*client, token, started.error()).message();
    start_failure.force_notices = true;
    evaluation::record_worker_exit(*record, start_failure, evaluation::CompletionKind::ReplacementFailed);
    return;
  }
  evaluation::record_worker_exit(*record, output::WorkerExitReport{}, evaluation::CompletionKind::WorkerReplaced);
}

}  // namespace

namespace {

/// The worker a cell goes to, cloned out of the "worker lock".
struct CellWorker {
  client::WorkerHandles handles;
  bool was_running = false;
};

/// The running worker, or with `start` one started now; nothing when none
/// runs and none was to be started. A refusal ends the record and is
/// returned as `Error`.
std::expected<std::optional<CellWorker>, std::monostate> find_worker(
    const std::shared_ptr<client::ClientRecord>& client, const std::shared_ptr<evaluation::Evaluation>& record,
    const client::SessionToken& token, bool start) {
  auto ended = [&](std::string message) -> std::expected<std::optional<CellWorker>, std::monostate> {
    end_with(*record, std::move(message));
    return std::unexpected(std::monostate{});
  };
  if (Result<void> current = client::lifecycle::ensure_current_session(*client, token); !current) {
    return ended(current.error().message());
  }
  auto guard = client->worker_mutex.lock();
  if (guard.poisoned()) return ended(std::string(client::kWorkerLockPoisoned));
  if (Result<void> current = client::lifecycle::ensure_current_session(*client, token); !current) {
    return ended(current.error().message());
  }
  CellWorker found;
  found.was_running = client->worker.running() != nullptr;
  if (!found.was_running) {
    if (!start) return std::nullopt;
    if (Result<void> started = start_worker(client, client->worker, token); !started) {
      return ended(fmt::format("{}; cell was not run",
                               append_clear_handle_failure(*client, token, started.error()).message()));
    }
  }
  client::RelayWorker* worker = client->worker.running();
  if (worker == nullptr) return ended(std::string(client::kWorkerNotRunning));
  found.handles = worker->handles;
  return found;
}

/// Hands the cell to the worker; nothing when the record was ended instead.
/// A failure to send is the evaluate request's failure.
std::optional<Result<client::AnswerChannel::Receiver>> dispatch_cell(
    const std::shared_ptr<client::ClientRecord>& client, const Cell& cell,
    const std::shared_ptr<evaluation::Evaluation>& record, const CellWorker& worker) {
  Result<bool> dispatched = evaluation::mark_dispatched(*record);
  if (!dispatched) {
    end_with(*record, dispatched.error().message());
    return std::nullopt;
  }
  if (!*dispatched) {
    end_with(*record, std::string(kInterruptedBeforeStart));
    return std::nullopt;
  }
  return client::dispatch_to_worker(worker.handles, *client->output, cell.language, cell.source, record,
                                    worker.was_running);
}

/// Waits for the worker's answer to a dispatched cell; a failed evaluate
/// request retires the worker and replaces it.
void finish_on_worker(const std::shared_ptr<client::ClientRecord>& client,
                      const std::shared_ptr<evaluation::Evaluation>& record, const client::SessionToken& token,
                      const CellWorker& worker, Result<client::AnswerChannel::Receiver> receiver) {
  Result<void> evaluated =
      receiver ? client::await_evaluation_answer(*receiver) : Result<void>(std::unexpected(receiver.error()));
  if (evaluated) return;
  output::WorkerExitReport notice = evaluation::evaluate_failure_notice(*record, evaluated.error().message());
  retire_and_replace(client, record, token, worker.handles.operation_state.get(), std::move(notice));
}

}  // namespace

void run_on_worker(const std::shared_ptr<client::ClientRecord>& client, const Cell& cell,
                   const std::shared_ptr<evaluation::Evaluation>& record, const client::SessionToken& token,
                   std::shared_ptr<client::WorkerStartAttempt> attempt) {
  auto worker = find_worker(client, record, token, true);
  if (!worker || !*worker) return;
  attempt.reset();
  std::optional<Result<client::AnswerChannel::Receiver>> receiver = dispatch_cell(client, cell, record, **worker);
  if (!receiver) return;
  finish_on_worker(client, record, token, **worker, std::move(*receiver));
}

bool dispatch_to_running_worker(const std::shared_ptr<client::ClientRecord>& client, const Cell& cell,
                                const std::shared_ptr<evaluation::Evaluation>& record,
                                const client::SessionToken& token) {
  std::optional<CellWorker> worker;
  std::optional<Result<client::AnswerChannel::Receiver>> receiver;
  try {
    auto found = find_worker(client, record, token, false);
    if (!found) return true;
    if (!*found) return false;
    worker = std::move(**found);
    receiver = dispatch_cell(client, cell, record, *worker);
    if (!receiver) return true;
  } catch (...) {
    end_failed_task(*record);
    return true;
  }
  // The answer is waited for on the pool: this thread goes on to wait for
  // the reply, which may come before the cell ends.
  auto pending = std::make_shared<Result<client::AnswerChannel::Receiver>>(std::move(*receiver));
  client->run_blocking([client, record, token, worker = std::move(*worker), pending]() {
    try {
      finish_on_worker(client, record, token, worker, std::move(*pending));
    } catch (...) {
      end_failed_task(*record);
    }
  });
  return true;
}

Result<client::ActiveEvaluation> active_evaluation(
    client::ClientRecord& client) {
  Result<client::EvaluationSlot> slot = client::lock_evaluation(client);
  if (!slot) return std::unexpected(slot.error());
  return **slot;
}

Result<IdleOutput> collect_idle_output(client::ClientRecord& client, const client::SessionToken& token) {
  {
    Result<client::EvaluationSlot> slot = client::lock_evaluation(client);
    if (!slot) return std::unexpected(slot.error());
    if ((**slot).has_value()) return fail("worker started evaluating before idle output was collected");
  }
  if (Result<void> current = client::lifecycle::ensure_current_session(client, token); !current) {
    return std::unexpected(current.error());
  }
  auto guard = client.worker_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kWorkerLockPoisoned));
  if (Result<void> current = client::lifecycle::ensure_current_session(client, token); !current) {
    return std::unexpected(current.error());
  }
  client::RelayWorker* worker = client.worker.running();
  if (worker == nullptr) {
    std::uint64_t interval = output::seal_interval(*client.output);
    return IdleOutput{output::take_output_through(*client.output, interval), reply::OutcomeCode::Idle};
  }
  Result<client::IdleSnapshot> snapshot = client::idle_state_snapshot(*worker->handles.operation_state, *client.output);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->failure) {
    return IdleOutput{output::take_output_through(*client.output, snapshot->interval),
                      snapshot->idle_input_requested ? reply::OutcomeCode::WaitingForStdin : reply::OutcomeCode::Idle};
  }
  Error failure(*snapshot->failure);
  std::optional<client::WorkerOutcome> outcome;
  Result<std::optional<client::WorkerOutcome>> retired =
      client::lifecycle::retire_failed_worker(client, client.worker, token);
  if (retired) {
    outcome = std::move(*retired);
  } else {
    failure = client::append_stop_failure(std::move(failure), retired.error());
  }
  output::append_worker_exit(*client.output, client::exit_report(failure.message(), outcome));
  return IdleOutput{output::take_output(*client.output), reply::OutcomeCode::Plain};
}

}  // namespace tarvick::worker_client::send
