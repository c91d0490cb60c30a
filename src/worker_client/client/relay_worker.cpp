// A worker behind its relay: the commands, cells, preparations and
// interrupts that go through its handles.

#include "worker_client/client/relay_worker.hpp"

#include "common/utf8.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::worker_client::client {

namespace wr = protocol;

// Taking the sender out under the lock lets one commit through per installed sender: a second call
// finds the slot empty and returns false. The send itself happens after the lock is released, and
// true means that a sender was there, not that the commit was received.
bool send_readiness_commit(ReadinessCommitSlot& slot, ReadinessCommit commit) {
  std::optional<ReadinessCommitChannel::Sender> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender = std::exchange(slot.sender, std::nullopt);
  }
  if (!sender) return false;
  sender->send(std::move(commit));
  return true;
}

// The dispatcher is told as well as the caller, so the stop is not known merely to the thread that
// happened to send a command.
Error command_writer_stopped(const CommandSenders& senders) {
  senders.dispatcher.send(DispatcherInput{DispatcherInput::Failed{std::string(kCommandWriterStoppedText)}});
  return Error(std::string(kCommandWriterStoppedText));
}

// Success means the line was written to the relay or queued for the writer, not that the worker
// has read it. A later write failure does not come back through this result.
Result<void> send_relay_command(const CommandSenders& senders, wr::RelayCommand command) {
  if (!senders.relay.send(RelayWriterMessage{std::move(command)})) return std::unexpected(command_writer_stopped(senders));
  return {};
}

namespace {

/// The answer of the operation in flight; no time limit: the dispatcher
/// answers or its channel closes.
Result<OperationOutcome> wait_operation_answer(AnswerChannel::Receiver& receiver) {
  // There are two layers to unwrap: an empty optional means the channel closed without an answer,
  // while an error inside it is the failure the operation was ended with.
  std::optional<OperationAnswer> answer = receiver.receive();
  if (!answer) return fail("worker event dispatcher stopped");
  if (!*answer) return std::unexpected(answer->error());
  return std::move(**answer);
}

}  // namespace

// Starts a cell and returns where its answer will arrive, without waiting for it. The operation is
// installed before `Evaluate` is sent, so that the worker's answer finds it in place. Once it is
// installed, each failing step must end it through `fail_operations`; otherwise it would stay in
// flight and block the next admission.
Result<AnswerChannel::Receiver> dispatch_to_worker(const WorkerHandles& worker, output::WorkerOutput& output,
                                                  wr::Language language, std::string source,
                                                  const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                                  bool worker_was_running) {
  // The raw log is created before any lock is taken: it is file work.
  std::optional<transcript::CellLog> log;
  std::optional<std::string> log_failure;
  // Without a recorder or a call id, both the log and its failure stay empty and the cell runs
  // without a raw log.
  if (evaluation->recorder && evaluation->call_id) {
    Result<std::optional<transcript::CellLog>> created = evaluation->recorder->create_cell_log(*evaluation->call_id);
    if (created) {
      log = std::move(*created);
    } else {
      // A log that cannot be created does not stop the cell; the reason is handed on with the
      // operation.
      log_failure = created.error().message();
    }
  }
  Result<AnswerChannel::Receiver> receiver =
      begin_evaluation_operation(*worker.operation_state, output, evaluation, language, worker_was_running,
                                 std::move(log), std::move(log_failure));
  // Nothing was installed when admission is refused, so there is no operation to fail here.
  if (!receiver) return std::unexpected(receiver.error());
  // The callback keeps its own copy of the senders, since it may be called after `worker`, a mere
  // reference here, has gone out of scope.
  CommandSenders stdin_sender = worker.commands;
  Result<void> attached = evaluation::attach_stdin_sender(*evaluation, [stdin_sender](std::string data) {
    return send_relay_command(stdin_sender, wr::Stdin{std::move(data)});
  });
  if (!attached) {
    // This also records the failure, so later operations are refused with the same text; `false`
    // says it did not come from the end of the stream.
    fail_operations(*worker.operation_state, attached.error().message(), false);
    return std::unexpected(attached.error());
  }
  if (Result<void> sent = send_relay_command(worker.commands, wr::Evaluate{language, std::move(source)}); !sent) {
    fail_operations(*worker.operation_state, sent.error().message(), false);
    return std::unexpected(sent.error());
  }
  // Marked after the send succeeded. Should marking fail, the command has already been handed
  // over, so the operation is failed rather than taken out.
  if (Result<void> marked = evaluation::mark_sent(*evaluation); !marked) {
    fail_operations(*worker.operation_state, marked.error().message(), false);
    return std::unexpected(marked.error());
  }
  return std::move(*receiver);
}

Result<void> await_evaluation_answer(AnswerChannel::Receiver& receiver) {
  Result<OperationOutcome> answer = wait_operation_answer(receiver);
  if (!answer) return std::unexpected(answer.error());
  if (!std::holds_alternative<EvaluationCompleted>(*answer)) return fail("worker sent an unexpected evaluation result");
  return {};
}

Result<void> evaluate_in_worker(const WorkerHandles& worker, output::WorkerOutput& output, wr::Language language,
                                std::string source, const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                bool worker_was_running) {
  Result<AnswerChannel::Receiver> receiver =
      dispatch_to_worker(worker, output, language, std::move(source), evaluation, worker_was_running);
  if (!receiver) return std::unexpected(receiver.error());
  return await_evaluation_answer(*receiver);
}

namespace {

/// Installs a preparation, sends its command and waits for the result its
/// completion hook returned.
template <class Answer>
Result<Result<void>> run_preparation(const WorkerHandles& worker,
                                     std::variant<WorkerOperation::RPreparation, WorkerOperation::PythonPreparation> kind,
                                     wr::RelayCommand command, std::string_view unexpected) {
  // The outer result tells whether the preparation got an answer of the right kind, the inner one
  // what its hook returned. A hook that refuses thus gives a successful outer result holding an
  // error.
  Result<AnswerChannel::Receiver> receiver = begin_preparation_operation(*worker.operation_state, std::move(kind));
  if (!receiver) return std::unexpected(receiver.error());
  // Unlike a cell, the reservation stays when the command cannot be sent.
  if (Result<void> sent = send_relay_command(worker.commands, std::move(command)); !sent) {
    return std::unexpected(sent.error());
  }
  Result<OperationOutcome> answer = wait_operation_answer(*receiver);
  if (!answer) return std::unexpected(answer.error());
  auto* result = std::get_if<Answer>(&*answer);
  if (result == nullptr) return fail(std::string(unexpected));
  return std::move(result->value);
}

}  // namespace

Result<Result<void>> prepare_r_in_worker(const WorkerHandles& worker, std::string library, RPreparationHook hook) {
  // Checked before anything is installed, so a bad path leaves the operation state untouched.
  if (!utf8::is_valid(library)) return fail("resolved R library path is not UTF-8");
  return run_preparation<RPreparationResult>(worker, WorkerOperation::RPreparation{library, std::move(hook)},
                                             wr::PrepareR{library}, "worker sent an unexpected R preparation message");
}

Result<Result<void>> prepare_python_in_worker(const WorkerHandles& worker, std::vector<std::string> packages,
                                              bool keeps_reservation, PythonPreparationHook hook) {
  return run_preparation<PythonPreparationResult>(
      worker, WorkerOperation::PythonPreparation{std::move(hook), keeps_reservation},
      wr::PreparePython{std::move(packages)}, "worker sent an unexpected Python preparation message");
}

Result<bool> has_recorded_failure(const WorkerHandles& worker) {
  auto guard = worker.operation_state->mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  return worker.operation_state->fields.failure.has_value();
}

// The waiter is registered under its id before the command goes out, because the reply may arrive
// at once and `complete_interrupt` looks it up by that id.
Result<void> interrupt_worker(const WorkerHandles& worker) {
  auto [sender, receiver] = Channel<Result<void>>::create();
  std::uint64_t id;
  {
    auto guard = worker.interrupts->mutex.lock();
    if (guard.poisoned()) return fail("worker interrupt state lock poisoned");
    InterruptState& state = *worker.interrupts;
    // Checked under the same lock that adds the waiter: `fail_pending_interrupts` either finds the
    // waiter in the map or has already set `closed`, so none is left waiting unanswered.
    if (state.closed) return fail(*state.closed);
    id = state.next_request_id++;
    state.pending.emplace(id, std::move(sender));
  }
  if (Result<void> sent = send_relay_command(worker.commands, wr::Interrupt{id}); !sent) {
    auto guard = worker.interrupts->mutex.lock();
    // Erasing by id does nothing if the waiter was taken out meanwhile.
    worker.interrupts->pending.erase(id);
    return std::unexpected(sent.error());
  }
  std::optional<Result<void>> reply = receiver.receive();
  if (!reply) return fail("worker interrupt response was not received");
  return std::move(*reply);
}

// Moves the waiter out under the lock and answers it after unlocking. An id that is not pending,
// for instance one answered before, is an error for the caller.
Result<void> complete_interrupt(InterruptState& state, std::uint64_t id, std::optional<std::string> error) {
  std::optional<Channel<Result<void>>::Sender> waiter;
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return fail("worker interrupt state lock poisoned");
    auto found = state.pending.find(id);
    if (found == state.pending.end()) return fail("worker relay sent an unexpected interrupt result");
    waiter = std::move(found->second);
    state.pending.erase(found);
  }
  if (error) {
    waiter->send(fail(std::move(*error)));
  } else {
    waiter->send(Result<void>{});
  }
  return {};
}

void fail_pending_interrupts(InterruptState& state, const std::string& reason) {
  std::map<std::uint64_t, Channel<Result<void>>::Sender> taken;
  std::string stored;
  {
    // A poisoned lock is taken over: the waiters must still be answered.
    auto guard = state.mutex.lock();
    // The first reason wins: closed with "A" and then with "B", the state keeps "A", and waiters
    // taken by the second call are told "A" too.
    if (!state.closed) state.closed = reason;
    stored = *state.closed;
    taken.swap(state.pending);
  }
  for (auto& [id, waiter] : taken) waiter.send(fail(stored));
}

// `Close` goes out before the sender is reset. Dropping this sender alone might not end the
// writer, since other copies, such as the one in a cell's stdin callback, can keep the queue open.
void close_command_writer(ThreadRecord& threads) {
  threads.writer_senders.relay.send(RelayWriterMessage{RelayWriterMessage::Close{}});
  threads.writer_senders.relay.reset();
  threads.writer_senders.dispatcher.reset();
}

// The threads are detached, not joined, so destruction does not wait for them and they may outlive
// this object. The writer is told to close first.
RelayWorker::~RelayWorker() {
  if (threads) {
    close_command_writer(*threads);
    threads->writer.detach();
    threads->reader.detach();
    threads->dispatcher.detach();
    threads->stderr_copier.detach();
  }
}

}  // namespace tarvick::worker_client::client
