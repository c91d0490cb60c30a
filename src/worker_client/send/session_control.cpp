// Interrupt, and what a control `send` does after an interrupt or a restart.

#include "worker_client/send/session_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "worker_client/client/restart_reply.hpp"
#include "worker_client/environment/preparation.hpp"
#include "worker_client/evaluation/reply_settlement.hpp"
#include "output/merge.hpp"
#include "reply/reply_status.hpp"
#include "worker_client/send/restart.hpp"
#include "worker_client/send/submission.hpp"
#include "worker_client/send/worker_start.hpp"

namespace tarvick::worker_client::send {

// Carries out the control step of a `send` and turns it into a `Submission`: a refusal, a finished
// reply or a wait on an evaluation. `run_session_control` takes session control and goes on to a
// restart or an interrupt; only an interrupt-only request may proceed while another `send` holds
// control. The interrupt paths signal what they can reach, pause briefly and end in `submit_cell`,
// which settles the interrupted evaluation before it begins a new cell. Locks are let go between
// steps, so the session's admission is checked again along the way.
SubmissionRefusal refusal(const Error& error, bool plain) { return SubmissionRefusal{error.message(), plain}; }

output::Response with_recovery(const client::ClientRecord& client, output::Response reply) {
  attach_worker_recovery_target(client, reply);
  return reply;
}

namespace {

/// How long an interrupt gives the worker before the interrupted evaluation
/// is looked at again.
constexpr std::chrono::milliseconds kInterruptSettle{100};
/// Longest an interrupt waits for the cell it is meant for to be handed to
/// the worker; past it the signal goes anyway.
constexpr std::chrono::seconds kCellHandOverWait{5};

/// Marks a start attempt someone still holds as interrupted; whether there
/// was one. The caller holds the lifecycle lock.
bool mark_start_attempt(client::LifecycleState& s) {
  // An expired attempt has no holder left: `run_on_worker` drops its pointer once it has found a
  // worker, so there is no start left to mark.
  if (!s.start_attempt || s.start_attempt->attempt.expired()) return false;
  s.start_attempt->interrupted = true;
  return true;
}

/// What an interrupt may reach, cloned under the lifecycle lock.
struct InterruptTargets {
  // Empty when no worker is recorded, which is an error only if neither the operation nor a start
  // attempt took the interrupt.
  std::optional<client::WorkerShutdownHandle> worker;
  // Shared, so the control stays alive after the lifecycle lock is let go.
  std::shared_ptr<client::OperationControl> operation;
  bool start_marked = false;
};

/// Whether the operation in flight took the interrupt itself.
Result<bool> interrupt_operation(const std::shared_ptr<client::OperationControl>& operation) {
  // No operation counts as not taken rather than as a failure, so the caller goes on to signal the
  // worker.
  if (!operation) return false;
  return operation->interrupt();
}

/// An interrupt signalled while the cell's task is still handing the cell
/// to the worker would reach an idle worker, which drops it, and the cell
/// would run on: the hand-over is waited for (it takes no longer than the
/// cell's raw log takes to open).
Result<void> await_cell_hand_over(client::ClientRecord& client) {
  // `active_evaluation` copies the slot's content and lets its lock go, so a wait of up to five
  // seconds does not block others that need the slot, and the copied pointer keeps the evaluation
  // alive meanwhile.
  Result<client::ActiveEvaluation> active = active_evaluation(client);
  if (!active) return std::unexpected(active.error());
  if (!*active) return {};
  return evaluation::wait_until_sent(*(*active)->second, kCellHandOverWait);
}

/// A cell whose worker was still starting when the interrupt came is not
/// handed to it afterwards: the signal could not reach it.
Result<void> stop_undispatched_cell(client::ClientRecord& client) {
  Result<client::ActiveEvaluation> active = active_evaluation(client);
  if (!active) return std::unexpected(active.error());
  if (!*active) return {};
  return evaluation::interrupt_before_dispatch(*(*active)->second);
}

// Offers the interrupt to the operation in flight and to a start attempt, and signals the worker
// only when neither took it. With a start attempt marked and no worker yet, for instance, the
// missing handle is no error and the flow goes on to stop the undispatched cell.
Submission interrupt_with_control(const std::shared_ptr<client::ClientRecord>& client,
                                  const client::lifecycle::SessionControlGuard& control,
                                  SessionControlRequest request) {
  InterruptTargets targets;
  {
    auto guard = client->lifecycle_mutex.lock();
    if (guard.poisoned()) return SubmissionRefusal{std::string(client::kLifecycleLockPoisoned)};
    // The start attempt is marked in the same lock hold that copies the handles, so both describe
    // one moment of the lifecycle. The interrupts themselves follow after the lock is released,
    // because they can wait.
    targets = {client->lifecycle.worker_handle, client->lifecycle.active_operation,
               mark_start_attempt(client->lifecycle)};
  }
  Result<bool> taken = interrupt_operation(targets.operation);
  if (!taken) return refusal(taken.error());
  if (!*taken && !targets.start_marked) {
    if (!targets.worker) return SubmissionRefusal{std::string(client::kWorkerNotRunning)};
    if (Result<void> handed = await_cell_hand_over(*client); !handed) return refusal(handed.error());
    if (Result<void> interrupted = client::interrupt_worker(*targets.worker); !interrupted)
      return refusal(interrupted.error());
  }
  // Lets go of the copied handle and operation control, so that this `send` does not keep them
  // alive through the pause and the settlement.
  targets = {};
  if (Result<void> stopped = stop_undispatched_cell(*client); !stopped) return refusal(stopped.error());
  if (Result<void> admitted =
          client::lifecycle::admit_under_session_control(*client, control.control(), control.session());
      !admitted) {
    return refusal(admitted.error());
  }
  // Stdin of an interrupt without a cell goes where it would have gone
  // before: to the interrupted evaluation, or to the worker. With a cell it
  // goes to the cell only, so that it is not delivered twice.
  if (request.has_stdin() && !request.cell) {
    if (Result<void> admitted =
            client::lifecycle::admit_under_session_control(*client, control.control(), control.session());
        !admitted) {
      return refusal(admitted.error());
    }
    // The slot stays locked until the stdin is delivered, to the worker as well as to an
    // evaluation. `begin_evaluation` needs the same lock, so no cell can take the slot between the
    // check and the write.
    Result<client::EvaluationSlot> slot = client::lock_evaluation(*client);
    if (!slot) return refusal(slot.error());
    if ((**slot).has_value()) {
      if ((**slot)->first != control.session()) return SubmissionRefusal{"session restarted before stdin was queued"};
      if (Result<void> written = evaluation::write_stdin(*(**slot)->second, *request.stdin_text); !written) {
        return refusal(written.error());
      }
    } else if (std::expected<void, StdinFailure> sent = send_stdin(client, *request.stdin_text, control.session());
               !sent) {
      // A failed send to the worker ends in a reply instead of a refusal: it carries the client's
      // output together with the error and the worker's outcome, if known.
      return output::settle_with_exit_notice(client->output, output::Response(),
                                             client::exit_report(sent.error().error.message(), sent.error().outcome));
    }
    request.stdin_text.reset();
  }
  // The slot lock is already released here, so the interrupted evaluation can finish during the
  // pause.
  std::this_thread::sleep_for(kInterruptSettle);
  return submit_cell(client, control, std::move(request));
}

/// An interrupt-only `send` while another `send` holds session control.
Submission overlapping_interrupt(const std::shared_ptr<client::ClientRecord>& client, SessionControlRequest request) {
  // Looks at the targets twice, because they can change while the hand-over is waited for. The
  // first look covers only the operation and a start attempt; the second, made with the slot
  // locked, may also signal the worker.
  InterruptTargets first;
  {
    auto guard = client->lifecycle_mutex.lock();
    if (guard.poisoned()) return SubmissionRefusal{std::string(client::kLifecycleLockPoisoned)};
    first.operation = client->lifecycle.active_operation;
    first.start_marked = mark_start_attempt(client->lifecycle);
  }
  Result<bool> taken = interrupt_operation(first.operation);
  if (!taken) return refusal(taken.error());
  if (!*taken && !first.start_marked) {
    if (Result<void> handed = await_cell_hand_over(*client); !handed) return refusal(handed.error());
    // Held to the end of this branch, so that the evaluation judged here is still the one in the
    // slot when the worker is signalled.
    Result<client::EvaluationSlot> slot = client::lock_evaluation(*client);
    if (!slot) return refusal(slot.error());
    bool running = false;
    if ((**slot).has_value()) {
      Result<bool> still = evaluation::is_running(*(**slot)->second);
      if (!still) return refusal(still.error());
      running = *still;
    }
    InterruptTargets second;
    bool permitted = false;
    {
      // The lifecycle lock is nested inside the slot lock here; code that takes both in the
      // opposite order could deadlock with this.
      auto guard = client->lifecycle_mutex.lock();
      if (guard.poisoned()) return SubmissionRefusal{std::string(client::kLifecycleLockPoisoned)};
      client::LifecycleState& s = client->lifecycle;
      // While control is held, the worker may be signalled only for a running cell of the current
      // session in the open phase. If a restart has changed the session, the slot's token differs
      // from `s.session` and the signal is withheld from the new worker. Once control is free, no
      // evaluation is needed.
      permitted = !s.session_control || (std::holds_alternative<client::PhaseOpen>(s.phase) && (**slot).has_value() &&
                                         running && (**slot)->first == s.session);
      second = {s.worker_handle, s.active_operation, mark_start_attempt(s)};
    }
    Result<bool> second_taken = interrupt_operation(second.operation);
    if (!second_taken) return refusal(second_taken.error());
    // Permission matters only for signalling the worker; an operation or start attempt that took
    // the interrupt needs none.
    if (!*second_taken && !second.start_marked) {
      if (!permitted) return SubmissionRefusal{"session control is in progress"};
      if (!second.worker) return SubmissionRefusal{std::string(client::kWorkerNotRunning)};
      if (Result<void> interrupted = client::interrupt_worker(*second.worker); !interrupted)
        return refusal(interrupted.error());
    }
    if ((**slot).has_value()) {
      // Goes through the slot already held, since `stop_undispatched_cell` would lock it a second
      // time.
      if (Result<void> stopped = evaluation::interrupt_before_dispatch(*(**slot)->second); !stopped) {
        return refusal(stopped.error());
      }
    }
  }
  std::this_thread::sleep_for(kInterruptSettle);
  Result<client::lifecycle::SessionControlGuard> control = client::lifecycle::acquire_session_control(client);
  // The interrupt has been dealt with by now, so failing to get control is answered with an empty
  // Running reply and not with a refusal.
  if (!control) return reply::reply_with_outcome(reply::OutcomeCode::Running, output::Response());
  return submit_cell(client, *control, std::move(request));
}

}  // namespace

// Settles the interrupted evaluation, then leaves early if it still runs or no cell was given;
// otherwise it prepares the requirements and begins the cell. `settled_reply` carries the
// interrupted evaluation's reply forward, and `begin_evaluation` puts it in front of the new
// cell's reply.
Submission submit_cell(const std::shared_ptr<client::ClientRecord>& client,
                       const client::lifecycle::SessionControlGuard& control, SessionControlRequest request) {
  if (Result<void> admitted =
          client::lifecycle::admit_under_session_control(*client, control.control(), control.session());
      !admitted) {
    return refusal(admitted.error());
  }
  // `enter_session` holds this lock shared and refuses when it cannot get it. Held exclusively to
  // the end of the function, it keeps such sends out between the settlement and the start of the
  // new cell.
  std::unique_lock exclusive(client->session_control_lock, std::defer_lock);
  if (!request.cell) {
    // A `send` still shares the session: it keeps the output, and this
    // interrupt only says the cell runs on.
    if (!exclusive.try_lock()) return reply::reply_with_outcome(reply::OutcomeCode::Running, output::Response());
  } else {
    // A cell must run after the sharing sends have left, so this waits for them instead of giving
    // up.
    exclusive.lock();
  }
  std::shared_ptr<evaluation::Evaluation> interrupted;
  std::optional<evaluation::EvaluationSettlement> settlement;
  {
    Result<client::EvaluationSlot> slot = client::lock_evaluation(*client);
    if (!slot) return refusal(slot.error());
    if ((**slot).has_value()) {
      if (Result<void> admitted =
              client::lifecycle::admit_under_session_control(*client, control.control(), control.session());
          !admitted) {
        return refusal(admitted.error());
      }
      if ((**slot)->first != control.session()) {
        return SubmissionRefusal{"session restarted before the interrupted evaluation settled"};
      }
      interrupted = (**slot)->second;
      Result<std::optional<evaluation::EvaluationSettlement>> settled =
          evaluation::settle_interrupted(interrupted, !request.cell);
      if (!settled) return refusal(settled.error());
      settlement = std::move(*settled);
      // `begin_evaluation` refuses an occupied slot, so a settled evaluation has to leave it. One
      // that still runs stays in place.
      if (settlement) (**slot).reset();
    }
  }
  // False both for an empty slot and for a settled evaluation; true only when one was found and
  // did not settle.
  bool still_running = interrupted && !settlement;
  std::optional<output::Response> settled_reply;
  bool settle_failed = false;
  if (settlement) {
    Result<client::RestartReply> stopped = client::stop_evaluation_for_restart(*client, std::move(settlement), false);
    if (stopped) {
      settled_reply = client::restart_reply_of(std::move(*stopped));
    } else {
      settled_reply.emplace();
      output::push_error_message(*settled_reply, stopped.error().message());
      // Kept apart from the reply, where the error is only text: without a cell that reply is
      // returned as it is, but a cell must not run after it.
      settle_failed = true;
    }
  }
  if (still_running) {
    // The new cell is not begun while the old one runs. The result is either a claim to wait on or
    // a finished reply.
    std::variant<evaluation::InterruptedWait, output::Response> waited = evaluation::refuse_cell_interrupt_pending(
        client->output, interrupted, request.cell.has_value(), request.call.cancelled);
    if (auto* wait = std::get_if<evaluation::InterruptedWait>(&waited)) {
      return EvaluationWait{std::move(wait->claim), wait->with_cell};
    }
    return std::move(std::get<output::Response>(waited));
  }
  if (!request.cell) {
    if (settled_reply) return with_recovery(*client, std::move(*settled_reply));
    // Reached only when the slot was empty, so the reply is whatever the worker has put out while
    // idle.
    Result<IdleOutput> idle = collect_idle_output(*client, control.session());
    if (idle) return with_recovery(*client, reply::reply_with_outcome(idle->outcome, std::move(idle->reply)));
    // The output is taken even though the idle collection failed, so it is returned together with
    // the exit notice.
    output::Response reply = output::take_output(*client->output);
    output::push_exit_notice(reply, client::exit_report(idle.error().message(), std::nullopt));
    return with_recovery(*client, std::move(reply));
  }
  if (settle_failed) {
    output::push_error_text(*settled_reply, "interrupted evaluation could not be settled; cell was not run");
    return with_recovery(*client, std::move(*settled_reply));
  }
  // Answers with a reply rather than a `SubmissionRefusal`, so that the interrupted evaluation's
  // output is returned along with the error. It moves `settled_reply` out and may therefore run
  // only once; its callers return straight away.
  auto refuse_with = [&](std::string text) -> Submission {
    output::Response reply = settled_reply ? std::move(*settled_reply) : output::Response();
    output::push_error_message(reply, std::move(text));
    return with_recovery(*client, std::move(reply));
  };
  if (request.requirements) {
    if (std::optional<std::string> invalid = requirements::validate_requirements(*request.requirements)) {
      return refuse_with(*invalid);
    }
    // A preparation that cannot begin at once refuses the cell. The guard ends with this block, so
    // it is released before the cell begins.
    Result<environment::preparation::PreparationGuard> preparation =
        environment::preparation::try_begin_preparation(*client);
    if (!preparation) return refuse_with(preparation.error().message());
    Result<PreparationResult> prepared = prepare_requirements(client, control.session(), *request.requirements);
    if (!prepared) return refuse_with(prepared.error().message());
    // An interrupt keeps the worker, so requirements that need a new one cannot be met here and
    // the cell is refused.
    if (std::holds_alternative<RestartRequired>(*prepared)) {
      return refuse_with(std::string(environment::preparation::kRestartRequiredForCell));
    }
    // A reply from the preparation itself ends the `send` without running the cell; it is merged
    // after the interrupted evaluation's output.
    if (auto* own = std::get_if<output::Response>(&*prepared)) {
      output::Response reply = settled_reply ? std::move(*settled_reply) : output::Response();
      output::merge_on_new_line(reply, std::move(*own));
      return with_recovery(*client, std::move(reply));
    }
  }
  if (Result<void> admitted =
          client::lifecycle::admit_under_session_control(*client, control.control(), control.session());
      !admitted) {
    return refusal(admitted.error());
  }
  // `settled_reply` goes in by reference and is emptied only after the checks that can refuse the
  // cell. A refused start therefore leaves it whole for `refuse_with`.
  Result<BegunEvaluation> begun = begin_evaluation(client, std::move(*request.cell), std::move(request.stdin_text),
                                                   control.session(), std::move(request.call), &control, settled_reply);
  if (begun) return EvaluationWait{std::move(begun->claim)};
  return refuse_with(fmt::format("{}; cell was not run", begun.error().message()));
}

Submission run_session_control(const std::shared_ptr<client::ClientRecord>& client, SessionControlRequest request) {
  Result<client::lifecycle::SessionControlGuard> control = client::lifecycle::acquire_session_control(client);
  if (!control) {
    if (request.interrupt_only()) return overlapping_interrupt(client, std::move(request));
    // Plain only for a restart that carries requirements and no cell; the same restart with a cell
    // gets the bracketed form.
    return refusal(control.error(), request.restart && request.requirements.has_value() && !request.cell);
  }
  if (request.restart) return run_restart(client, *control, std::move(request));
  return interrupt_with_control(client, *control, std::move(request));
}

}  // namespace tarvick::worker_client::send
