// The ordered retirement of a worker behind its relay: the shutdown request,
// the retirement of the operation in flight and of the launcher, and the stop.

#include "worker_client/client/worker_retirement.hpp"

#include <poll.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/deadline.hpp"

namespace tarvick::worker_client::client {

namespace {
// Shared by two waits: the launcher's extra time in retire_relay_operation and the write
// acknowledgment in retire_worker_io. Changing it moves both.
constexpr std::chrono::seconds kRetirementExtension{2};
constexpr std::string_view kStoppedBeforeCompletion = "worker stopped before operation completed";

std::string join_two(const std::string& a, const std::string& b) { return fmt::format("{}; additionally {}", a, b); }

// Turns success into nullopt, the form combine_errors takes, so steps that worked drop out of the
// joined text.
std::optional<std::string> error_text(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().message();
}

// Rounds towards zero, so a grace of 1.9 ms is reported as 1 ms.
long long whole_millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

// Keeps the order of the arguments, and nested calls give one flat chain: "a", "b" and "c" become
// "a; additionally b; additionally c".
std::optional<std::string> combine_errors(std::optional<std::string> first, std::optional<std::string> second) {
  if (first && second) return join_two(*first, *second);
  if (first) return first;
  return second;
}

// Runs on the dispatcher thread when the relay's ShutdownStarted event arrives. The time stored
// here is what extension_due later compares with the requested deadline.
Result<void> note_shutdown_started(ShutdownRecord& record) {
  auto guard = record.mutex.lock();
  if (guard.poisoned()) return fail("worker relay shutdown state lock poisoned");
  if (!record.requested) return fail("worker relay reported shutdown start before shutdown was requested");
  bool twice = record.started.has_value();
  record.started = Clock::now();
  if (twice) return fail("worker relay reported shutdown start twice");
  return {};
}

// Records the request, queues the shutdown command for the writer thread and waits until that
// thread reports the write. Confirmation means only that the frame was written, not that the relay
// has acted on it.
ShutdownRequestResult request_relay_shutdown(const WorkerHandles& worker, Clock::time_point relay_deadline,
                                             Clock::time_point ack_deadline) {
  ShutdownRequestResult result;
  // Comes first because the dispatcher may be blocked in accept_ready waiting for a commit, and
  // until it gets one it handles no later input, a RetireOperation included.
  send_readiness_commit(*worker.readiness_commit, ReadinessCommit{ReadinessCommit::ShutdownRequested{}});
  {
    // The request is recorded before the command is queued, so a quick ShutdownStarted report
    // already finds it. The scope frees the lock before the wait below, since the dispatcher takes
    // the same lock in note_shutdown_started.
    auto guard = worker.shutdown_state->mutex.lock();
    if (guard.poisoned()) {
      // A state failure is only noted; the shutdown command is still sent, so the relay is asked
      // to stop either way.
      result.state_failure = "worker relay shutdown state lock poisoned";
    } else if (worker.shutdown_state->requested) {
      result.state_failure = "worker relay shutdown was requested twice";
    } else {
      // This holds the deadline given to the relay, not the moment of asking.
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
  // On a timeout or a dropped reply the writer has not reported anything to this caller, so the
  // dispatcher is told from here and fails the operation in flight.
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
      // A failed write needs no message here: the writer queued its own Failed input for the
      // dispatcher before it replied.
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
  // A deadline already past becomes a wait of zero, which still notices an exit that has happened.
  Clock::duration span = until > now ? until - now : Clock::duration::zero();
  Result<bool> seen = launcher.wait_exit(span);
  if (!seen) {
    failures.push_back(seen.error().message());
    // A failed observation counts as not exited, so the caller goes on to stronger measures.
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
    // The scope releases the operation state lock before the shutdown record's lock is taken, so
    // this function does not hold the two together.
    auto state = worker.operation_state->mutex.lock();
    if (state.poisoned()) {
      failures.emplace_back(kOperationStatePoisoned);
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
  // With a requested deadline of 10.0 s, a shutdown begun at 9.8 s or exactly 10.0 s earns the
  // extension; one begun at 10.2 s, or never reported, does not.
  return r.started && *r.started <= *r.requested;
}

}  // namespace

// Runs in two parts: first the dispatcher releases whoever waits on the operation, then the
// launcher is waited for, asked to end and at last forced. Failures are collected on the way and
// do not cut the sequence short.
Result<void> retire_relay_operation(const WorkerHandles& worker, Clock::time_point deadline, bool extended) {
  Clock::time_point extended_deadline = saturating_deadline(deadline, kRetirementExtension);
  // With a deadline of T, the dispatcher gets until T, or T plus 2 s when extended. The launcher
  // is first waited for until T in both cases.
  Clock::time_point dispatcher_deadline = extended ? extended_deadline : deadline;
  {
    // Done before the launcher lock is taken. The answer is not examined: if the dispatcher is
    // late or gone, the launcher must still be retired.
    auto [reply, replied] = Channel<std::monostate>::create();
    if (worker.commands.dispatcher.send(
            DispatcherInput{DispatcherInput::RetireOperation{std::string(kStoppedBeforeCompletion), std::move(reply)}})) {
      std::optional<std::monostate> answer;
      replied.receive_until(dispatcher_deadline, answer);
    }
  }
  // Held to the end of the function, through all the waits, so a stop_relay_worker on another
  // thread cannot reap the launcher in the middle of this sequence.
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
    // The grace counts from now rather than from the deadline, so the launcher gets all of it
    // after the request, however long the earlier waits took.
    exited = wait_launcher_until(launcher, saturating_deadline(Clock::now(), launcher.grace), failures);
  }
  {
    // Read after the waits, so a failure the dispatcher recorded while the launcher was ending is
    // taken into account.
    auto state = worker.operation_state->mutex.lock();
    if (state.poisoned()) {
      failures.emplace_back(kOperationStatePoisoned);
    } else {
      launcher.failure_from_stream_end = worker.operation_state->fields.failure_from_stream_end;
    }
  }
  if (exited) {
    if (Result<void> reaped = reap_launcher(launcher); !reaped) failures.push_back(reaped.error().message());
  } else {
    // Overrunning the grace is recorded as a failure even when the forced termination then
    // succeeds.
    failures.push_back(fmt::format("worker launcher did not retire within {} ms", whole_millis(launcher.grace)));
    if (Result<void> forced = force_launcher_termination(launcher); !forced) failures.push_back(forced.error().message());
  }
  Result<void> result = join_launcher_errors(failures);
  launcher.retirement = result;
  return result;
}

namespace {

std::optional<std::string> join_worker_thread(Task<>& task, std::string_view name) {
  if (!task.join()) return fmt::format("worker {} task failed", name);
  return std::nullopt;
}

// An empty join means the dispatcher thread ended with an exception, which start_dispatcher
// rethrows after telling the waiters.
Result<WorkerOutcome> join_dispatcher(Task<WorkerOutcome>& task) {
  std::optional<WorkerOutcome> outcome = task.join();
  if (!outcome) return fail(std::string(kDispatcherTaskFailed));
  return std::move(*outcome);
}

/// The threads' part of a stop: joined only where that cannot hang.
Result<WorkerOutcome> stop_threads(ThreadRecord threads, bool launcher_reaped) {
  // A poll with no timeout only asks whether the write side of the relay's stdout is closed
  // already. That decides which threads can be joined without a hang.
  struct pollfd entry{threads.stdout_monitor.get(), POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Must precede the joins below, because the writer thread otherwise stays in its receive for the
  // next command.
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
  // With the write side closed, the reader reaches the end of the stream and sends StreamEnded,
  // which lets the dispatcher finish. All three threads are joined before any error is returned,
  // so an early failure leaves none behind. A dispatcher failure takes precedence over the
  // copier's.
  if (entry.revents & (POLLHUP | POLLERR)) {
    std::optional<std::string> writer = join_worker_thread(threads.writer, "relay command writer");
    std::optional<std::string> reader = join_worker_thread(threads.reader, "relay event reader");
    Result<WorkerOutcome> dispatcher = join_dispatcher(threads.dispatcher);
    if (writer) return fail(*writer);
    if (reader) return fail(*reader);
    if (copier && dispatcher) return fail(*copier);
    return dispatcher;
  }
  // The launcher is gone but something still holds the relay's stdout open. The reader can be
  // joined because it also watches the exit notice; the writer may be stuck in a write, so it is
  // let go.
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

// Ends the launcher under its lock, then deals with the threads once the lock is free, then checks
// the target's own report. Errors from the launcher and the target form one part, those from the
// threads another, joined at the end.
Result<WorkerOutcome> stop_relay_worker(RelayWorker& worker) {
  std::optional<std::string> launcher_part;
  bool reaped;
  {
    auto guard = worker.handles.launcher->mutex.lock();
    if (guard.poisoned()) return fail("worker child lock poisoned");
    WorkerLauncher& launcher = worker.handles.launcher->launcher;
    // A launcher already reaped by retire_relay_operation is left alone, and the error kept from
    // that retirement is not reported again here.
    if (!launcher.reaped) {
      std::optional<std::string> a;
      if (!launcher.ssh) a = error_text(request_launcher_retirement(launcher));
      std::optional<std::string> b;
      // Keeps the reason for using force ahead of any error from the forced termination itself.
      auto forced = [&](std::string first) {
        return combine_errors(std::move(first), error_text(force_launcher_termination(launcher)));
      };
      if (launcher.exited || launcher.reaped) {
        b = error_text(reap_launcher(launcher));
      } else {
        // A wait of zero picks up an exit that has already happened; only a launcher still running
        // is given its grace.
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
      // An earlier retirement error stays in front of the new ones: stored "x" and fresh "y"
      // become "x; additionally y", which replaces the stored result.
      if (launcher.retirement && !*launcher.retirement) stored = launcher.retirement->error().message();
      std::optional<std::string> merged = combine_errors(std::move(stored), std::move(fresh));
      launcher.retirement = merged ? Result<void>(fail(*merged)) : Result<void>{};
      launcher_part = merged;
    }
    reaped = launcher.reaped;
  }
  Result<WorkerOutcome> thread_part = WorkerOutcome{};
  // The exchange empties the record, so a second stop finds no threads and does not join them
  // twice.
  if (std::optional<ThreadRecord> threads = std::exchange(worker.threads, std::nullopt)) {
    thread_part = stop_threads(std::move(*threads), reaped);
  }
  if (reaped && !worker.target_launch) end_local_leftovers(*worker.handles.launcher);
  // The end of the owner or `ssh` process proves nothing of the target: only
  // the launch's own report, read to the end of its stream, does.
  if (worker.target_launch) {
    // Comes after stop_threads, since joining the event reader there is what ensures the report
    // has been read to its end.
    std::optional<std::string> lifetime =
        error_text(target_session::confirm_retirement(worker.target_launch->record, *worker.target_launch->retirement));
    launcher_part = combine_errors(std::move(launcher_part), std::move(lifetime));
  }
  if (thread_part) {
    if (launcher_part) return fail(*launcher_part);
    return thread_part;
  }
  if (!launcher_part) return thread_part;
  return fail(fmt::format("{}; additionally failed to retire sandbox lifetime: {}", thread_part.error().message(),
                          *launcher_part));
}

// Passing now as the relay deadline gives the relay a grace of 0 ms, while the extended retirement
// still allows the launcher 2 s.
std::expected<WorkerOutcome, RetireFailure> retire_worker_io(RelayWorker& worker) {
  Clock::time_point now = Clock::now();
  Clock::time_point ack_deadline = saturating_deadline(now, kRetirementExtension);
  WorkerHandles handles = worker.shutdown_handle();
  ShutdownRequestResult requested = request_relay_shutdown(handles, now, ack_deadline);
  Result<void> retired = retire_relay_operation(handles, now, true);
  std::optional<std::string> steps = combine_errors(requested.state_failure, error_text(retired));
  // Runs whatever the earlier steps reported, so the launcher and threads are dealt with even
  // after a failed retirement.
  Result<WorkerOutcome> stopped = stop_relay_worker(worker);
  bool reaped = false;
  if (stopped) {
    auto guard = handles.launcher->mutex.lock();
    // A poisoned lock counts as not reaped, so the failure does not claim an end that could not be
    // checked.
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

}  // namespace tarvick::worker_client::client
