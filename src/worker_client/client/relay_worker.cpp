// Commands, interrupts and the ordered retirement of a worker behind its relay.

#include "worker_client/client/relay_worker.hpp"

#include <poll.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/utf8.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::worker_client {

namespace wr = worker_relay;

namespace {
constexpr std::chrono::seconds retirement_extension{2};
constexpr std::string_view stopped_before_completion = "worker stopped before operation completed";

std::string join_two(const std::string& a, const std::string& b) { return fmt::format("{}; additionally {}", a, b); }

std::optional<std::string> error_text(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().message();
}

long long whole_millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

std::optional<std::string> combine_errors(std::optional<std::string> first, std::optional<std::string> second) {
  if (first && second) return join_two(*first, *second);
  if (first) return first;
  return second;
}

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

Error command_writer_stopped(const CommandSenders& senders) {
  senders.dispatcher.send(DispatcherInput{DispatcherInput::Failed{std::string(command_writer_stopped_text)}});
  return Error(std::string(command_writer_stopped_text));
}

Result<void> send_relay_command(const CommandSenders& senders, wr::RelayCommand command) {
  if (!senders.relay.send(RelayWriterMessage{std::move(command)})) return std::unexpected(command_writer_stopped(senders));
  return {};
}

namespace {

/// The answer of the operation in flight; no time limit: the dispatcher
/// answers or its channel closes.
Result<OperationOutcome> wait_operation_answer(AnswerChannel::Receiver& receiver) {
  std::optional<OperationAnswer> answer = receiver.receive();
  if (!answer) return fail("worker event dispatcher stopped");
  if (!*answer) return std::unexpected(answer->error());
  return std::move(**answer);
}

}  // namespace

Result<void> evaluate_in_worker(const WorkerHandles& worker, output::WorkerOutput& output, wr::Language language,
                                std::string source, const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                bool worker_was_running) {
  // The raw log is created before any lock is taken: it is file work.
  std::optional<transcript::CellLog> log;
  std::optional<std::string> log_failure;
  if (evaluation->recorder && evaluation->call_id) {
    Result<std::optional<transcript::CellLog>> created = evaluation->recorder->create_cell_log(*evaluation->call_id);
    if (created) {
      log = std::move(*created);
    } else {
      log_failure = created.error().message();
    }
  }
  Result<AnswerChannel::Receiver> receiver = begin_evaluation_operation(
      *worker.operation_state, output, evaluation, worker_was_running, std::move(log), std::move(log_failure));
  if (!receiver) return std::unexpected(receiver.error());
  CommandSenders stdin_sender = worker.commands;
  Result<void> attached = evaluation::attach_stdin_sender(*evaluation, [stdin_sender](std::string data) {
    return send_relay_command(stdin_sender, wr::Stdin{std::move(data)});
  });
  if (!attached) {
    fail_operations(*worker.operation_state, attached.error().message(), false);
    return attached;
  }
  if (Result<void> sent = send_relay_command(worker.commands, wr::Evaluate{language, std::move(source)}); !sent) {
    fail_operations(*worker.operation_state, sent.error().message(), false);
    return sent;
  }
  Result<OperationOutcome> answer = wait_operation_answer(*receiver);
  if (!answer) return std::unexpected(answer.error());
  if (!std::holds_alternative<EvaluationCompleted>(*answer)) return fail("worker sent an unexpected evaluation result");
  return {};
}

namespace {

/// Installs a preparation, sends its command and waits for the result its
/// completion hook returned.
template <class Answer>
Result<Result<void>> run_preparation(const WorkerHandles& worker,
                                     std::variant<WorkerOperation::RPreparation, WorkerOperation::PythonPreparation> kind,
                                     wr::RelayCommand command, std::string_view unexpected) {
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
  if (guard.poisoned()) return fail(std::string(operation_state_poisoned));
  return worker.operation_state->fields.failure.has_value();
}

Result<void> interrupt_worker(const WorkerHandles& worker) {
  auto [sender, receiver] = Channel<Result<void>>::create();
  std::uint64_t id;
  {
    auto guard = worker.interrupts->mutex.lock();
    if (guard.poisoned()) return fail("worker interrupt state lock poisoned");
    InterruptState& state = *worker.interrupts;
    if (state.closed) return fail(*state.closed);
    id = state.next_request_id++;
    state.pending.emplace(id, std::move(sender));
  }
  if (Result<void> sent = send_relay_command(worker.commands, wr::Interrupt{id}); !sent) {
    auto guard = worker.interrupts->mutex.lock();
    worker.interrupts->pending.erase(id);
    return sent;
  }
  std::optional<Result<void>> reply = receiver.receive();
  if (!reply) return fail("worker interrupt response was not received");
  return std::move(*reply);
}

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
    if (!state.closed) state.closed = reason;
    stored = *state.closed;
    taken.swap(state.pending);
  }
  for (auto& [id, waiter] : taken) waiter.send(fail(stored));
}

Result<void> note_shutdown_started(ShutdownRecord& record) {
  auto guard = record.mutex.lock();
  if (guard.poisoned()) return fail("worker relay shutdown state lock poisoned");
  if (!record.requested) return fail("worker relay reported shutdown start before shutdown was requested");
  bool twice = record.started.has_value();
  record.started = Clock::now();
  if (twice) return fail("worker relay reported shutdown start twice");
  return {};
}

ShutdownRequestResult request_relay_shutdown(const WorkerHandles& worker, Clock::time_point relay_deadline,
                                             Clock::time_point ack_deadline) {
  ShutdownRequestResult result;
  send_readiness_commit(*worker.readiness_commit, ReadinessCommit{ReadinessCommit::ShutdownRequested{}});
  {
    auto guard = worker.shutdown_state->mutex.lock();
    if (guard.poisoned()) {
      result.state_failure = "worker relay shutdown state lock poisoned";
    } else if (worker.shutdown_state->requested) {
      result.state_failure = "worker relay shutdown was requested twice";
    } else {
      worker.shutdown_state->requested = relay_deadline;
      worker.shutdown_state->started.reset();
    }
  }
  auto [reply, acknowledgment] = Channel<Result<void>>::create();
  if (!worker.commands.relay.send(RelayWriterMessage{RelayWriterMessage::Shutdown{relay_deadline, std::move(reply)}})) {
    command_writer_stopped(worker.commands);
    result.not_confirmed = true;
    return result;
  }
  std::optional<Result<void>> written;
  switch (acknowledgment.receive_until(ack_deadline, written)) {
    case Channel<Result<void>>::Outcome::TimedOut:
      worker.commands.dispatcher.send(DispatcherInput{
          DispatcherInput::Failed{"worker relay shutdown command writer did not finish before the worker deadline"}});
      result.not_confirmed = true;
      break;
    case Channel<Result<void>>::Outcome::Disconnected:
      worker.commands.dispatcher.send(DispatcherInput{
          DispatcherInput::Failed{"worker relay shutdown command writer stopped before reporting completion"}});
      result.not_confirmed = true;
      break;
    case Channel<Result<void>>::Outcome::Item:
      result.not_confirmed = !*written;
      break;
  }
  return result;
}

namespace {

/// Waits for the launcher's exit until `until`; observer failures collected.
bool wait_launcher_until(WorkerLauncher& launcher, Clock::time_point until, std::vector<std::string>& failures) {
  if (launcher.exited || launcher.reaped) return true;
  Clock::time_point now = Clock::now();
  Clock::duration span = until > now ? until - now : Clock::duration::zero();
  Result<bool> seen = launcher.wait_exit(span);
  if (!seen) {
    failures.push_back(seen.error().message());
    return false;
  }
  return *seen;
}

/// Whether a launcher that has not exited by the deadline gets two seconds
/// more: always when extended, when the worker has failed, or when the relay
/// began its shutdown no later than it was asked to finish.
bool extension_due(const WorkerHandles& worker, bool extended, std::vector<std::string>& failures) {
  if (extended) return true;
  {
    auto state = worker.operation_state->mutex.lock();
    if (state.poisoned()) {
      failures.emplace_back(operation_state_poisoned);
      return false;
    }
    if (worker.operation_state->fields.failure) return true;
  }
  auto record = worker.shutdown_state->mutex.lock();
  if (record.poisoned()) {
    failures.emplace_back("worker relay shutdown state lock poisoned");
    return false;
  }
  const ShutdownRecord& r = *worker.shutdown_state;
  if (!r.requested) {
    failures.emplace_back("worker relay shutdown was not requested");
    return false;
  }
  return r.started && *r.started <= *r.requested;
}

}  // namespace

Result<void> retire_relay_operation(const WorkerHandles& worker, Clock::time_point deadline, bool extended) {
  Clock::time_point extended_deadline = saturating_deadline(deadline, retirement_extension);
  Clock::time_point dispatcher_deadline = extended ? extended_deadline : deadline;
  {
    auto [reply, replied] = Channel<std::monostate>::create();
    if (worker.commands.dispatcher.send(
            DispatcherInput{DispatcherInput::RetireOperation{std::string(stopped_before_completion), std::move(reply)}})) {
      std::optional<std::monostate> answer;
      replied.receive_until(dispatcher_deadline, answer);
    }
  }
  auto guard = worker.launcher->mutex.lock();
  if (guard.poisoned()) return fail("worker child lock poisoned");
  WorkerLauncher& launcher = worker.launcher->launcher;
  if (launcher.retirement) return *launcher.retirement;
  std::vector<std::string> failures;
  bool exited = wait_launcher_until(launcher, deadline, failures);
  if (!exited && extension_due(worker, extended, failures)) {
    exited = wait_launcher_until(launcher, extended_deadline, failures);
  }
  if (!exited) {
    if (Result<void> asked = request_launcher_retirement(launcher); !asked) failures.push_back(asked.error().message());
    exited = wait_launcher_until(launcher, saturating_deadline(Clock::now(), launcher.grace), failures);
  }
  {
    auto state = worker.operation_state->mutex.lock();
    if (state.poisoned()) {
      failures.emplace_back(operation_state_poisoned);
    } else {
      launcher.failure_from_stream_end = worker.operation_state->fields.failure_from_stream_end;
    }
  }
  if (exited) {
    if (Result<void> reaped = reap_launcher(launcher); !reaped) failures.push_back(reaped.error().message());
  } else {
    failures.push_back(fmt::format("worker launcher did not retire within {} ms", whole_millis(launcher.grace)));
    if (Result<void> forced = force_launcher_termination(launcher); !forced) failures.push_back(forced.error().message());
  }
  Result<void> result = join_launcher_errors(failures);
  launcher.retirement = result;
  return result;
}

namespace {

/// Sends `close` and lets go of the writer's own senders.
void close_command_writer(ThreadRecord& threads) {
  threads.writer_senders.relay.send(RelayWriterMessage{RelayWriterMessage::Close{}});
  threads.writer_senders.relay.reset();
  threads.writer_senders.dispatcher.reset();
}

std::optional<std::string> join_worker_thread(Task<>& task, std::string_view name) {
  if (!task.join()) return fmt::format("worker {} task failed", name);
  return std::nullopt;
}

Result<WorkerOutcome> join_dispatcher(Task<WorkerOutcome>& task) {
  std::optional<WorkerOutcome> outcome = task.join();
  if (!outcome) return fail("worker event dispatcher task failed");
  return std::move(*outcome);
}

/// The threads' part of a stop: joined only where that cannot hang.
Result<WorkerOutcome> stop_threads(ThreadRecord threads, bool launcher_reaped) {
  struct pollfd entry{threads.stdout_monitor.get(), POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  close_command_writer(threads);
  // The copier stops soon after the launcher's exit, which reaping it has
  // seen; before that it may wait for as long as the launcher lives.
  std::optional<std::string> copier;
  if (launcher_reaped) {
    copier = join_worker_thread(threads.stderr_copier, "launcher stderr copier");
  } else {
    threads.stderr_copier.detach();
  }
  auto release_all = [&] {
    threads.writer.detach();
    threads.reader.detach();
    threads.dispatcher.detach();
  };
  if (ready < 0) {
    int error = errno;
    release_all();
    return fail(fmt::format("failed to inspect worker relay stdout: {}", os_error_text(error)));
  }
  if (entry.revents & POLLNVAL) {
    release_all();
    return fail("worker relay stdout descriptor became invalid");
  }
  if (entry.revents & (POLLHUP | POLLERR)) {
    std::optional<std::string> writer = join_worker_thread(threads.writer, "relay command writer");
    std::optional<std::string> reader = join_worker_thread(threads.reader, "relay event reader");
    Result<WorkerOutcome> dispatcher = join_dispatcher(threads.dispatcher);
    if (writer) return fail(*writer);
    if (reader) return fail(*reader);
    if (copier && dispatcher) return fail(*copier);
    return dispatcher;
  }
  if (launcher_reaped) {
    threads.writer.detach();
    std::optional<std::string> reader = join_worker_thread(threads.reader, "relay event reader");
    Result<WorkerOutcome> dispatcher = join_dispatcher(threads.dispatcher);
    if (reader) return fail(*reader);
    if (copier && dispatcher) return fail(*copier);
    return dispatcher;
  }
  release_all();
  return WorkerOutcome{};
}

}  // namespace

Result<WorkerOutcome> stop_relay_worker(RelayWorker& worker) {
  std::optional<std::string> launcher_part;
  bool reaped;
  {
    auto guard = worker.handles.launcher->mutex.lock();
    if (guard.poisoned()) return fail("worker child lock poisoned");
    WorkerLauncher& launcher = worker.handles.launcher->launcher;
    if (!launcher.reaped) {
      std::optional<std::string> a;
      if (!launcher.ssh) a = error_text(request_launcher_retirement(launcher));
      std::optional<std::string> b;
      auto forced = [&](std::string first) {
        return combine_errors(std::move(first), error_text(force_launcher_termination(launcher)));
      };
      if (launcher.exited || launcher.reaped) {
        b = error_text(reap_launcher(launcher));
      } else {
        Result<bool> seen = launcher.wait_exit(Clock::duration::zero());
        if (!seen) {
          b = forced(seen.error().message());
        } else if (*seen) {
          b = error_text(reap_launcher(launcher));
        } else {
          seen = launcher.wait_exit(launcher.grace);
          if (!seen) {
            b = forced(seen.error().message());
          } else if (*seen) {
            b = error_text(reap_launcher(launcher));
          } else {
            b = forced(fmt::format("worker launcher did not retire within {} ms", whole_millis(launcher.grace)));
          }
        }
      }
      std::optional<std::string> fresh = combine_errors(std::move(a), std::move(b));
      std::optional<std::string> stored;
      if (launcher.retirement && !*launcher.retirement) stored = launcher.retirement->error().message();
      std::optional<std::string> merged = combine_errors(std::move(stored), std::move(fresh));
      launcher.retirement = merged ? Result<void>(fail(*merged)) : Result<void>{};
      launcher_part = merged;
    }
    reaped = launcher.reaped;
  }
  Result<WorkerOutcome> thread_part = WorkerOutcome{};
  if (std::optional<ThreadRecord> threads = std::exchange(worker.threads, std::nullopt)) {
    thread_part = stop_threads(std::move(*threads), reaped);
  }
  if (thread_part) {
    if (launcher_part) return fail(*launcher_part);
    return thread_part;
  }
  if (!launcher_part) return thread_part;
  return fail(fmt::format("{}; additionally failed to retire sandbox lifetime: {}", thread_part.error().message(),
                          *launcher_part));
}

std::expected<WorkerOutcome, RetireFailure> retire_worker_io(RelayWorker& worker) {
  Clock::time_point now = Clock::now();
  Clock::time_point ack_deadline = saturating_deadline(now, retirement_extension);
  WorkerHandles handles = worker.shutdown_handle();
  ShutdownRequestResult requested = request_relay_shutdown(handles, now, ack_deadline);
  Result<void> retired = retire_relay_operation(handles, now, true);
  std::optional<std::string> steps = combine_errors(requested.state_failure, error_text(retired));
  Result<WorkerOutcome> stopped = stop_relay_worker(worker);
  bool reaped = false;
  if (stopped) {
    auto guard = handles.launcher->mutex.lock();
    reaped = !guard.poisoned() && handles.launcher->launcher.reaped;
  }
  if (!steps) {
    if (stopped) return std::move(*stopped);
    return std::unexpected(RetireFailure{stopped.error(), false});
  }
  if (stopped) return std::unexpected(RetireFailure{Error(*steps), reaped});
  return std::unexpected(RetireFailure{
      Error(fmt::format("{}; additionally failed to retire worker I/O: {}", *steps, stopped.error().message())), false});
}

RelayWorker::~RelayWorker() {
  if (threads) {
    close_command_writer(*threads);
    threads->writer.detach();
    threads->reader.detach();
    threads->dispatcher.detach();
    threads->stderr_copier.detach();
  }
}

}  // namespace tarvick::worker_client
