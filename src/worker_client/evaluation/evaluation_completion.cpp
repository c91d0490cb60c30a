// How a cell ends, what each poll answers, and how a restart or an interrupt
// takes a record over.

#include <thread>
#include <utility>

#include "worker_client/evaluation/evaluation.hpp"
#include "output/merge.hpp"
#include "reply/reply_status.hpp"

namespace tarvick::worker_client::evaluation {

void begin_completion_grace(const std::shared_ptr<Evaluation>& evaluation) {
  Clock::time_point deadline = Clock::now() + kCompletionGrace;
  {
    auto guard = evaluation->mutex.lock();
    if (guard.poisoned()) return;
    EvaluationState& state = evaluation->state;
    // Only a running cell completes: a grace begun over a completed or
    // failed record would bring it back to life after its reply was settled.
    if (!std::holds_alternative<Running>(state.completion)) return;
    state.input_request.reset();
    state.completion = Grace{deadline};
    state.output_cut.reset();
    state.reply_taken = false;
  }
  evaluation->changed.notify_all();
  evaluation->schedule(deadline, [evaluation] { finish_completion_grace(*evaluation); });
}

void finish_completion_grace(Evaluation& evaluation) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return;
    EvaluationState& state = evaluation.state;
    const Grace* grace = std::get_if<Grace>(&state.completion);
    if (grace == nullptr || Clock::now() < grace->deadline) return;
    state.completion = Completed{CompletionKind::Finished};
    state.output_cut = output::seal_cell_output(*evaluation.output);
    state.reply_taken = false;
  }
  evaluation.changed.notify_all();
}

Result<void> record_worker_failure(Evaluation& evaluation, const output::WorkerExitReport& report) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
    EvaluationState& state = evaluation.state;
    state.input_request.reset();
    state.output_cut.reset();
    output::seal_cell_output(*evaluation.output);
    output::append_worker_exit(*evaluation.output, report);
    state.completion = WorkerFailed{};
  }
  evaluation.changed.notify_all();
  return {};
}

output::WorkerExitReport evaluate_failure_notice(Evaluation& evaluation, std::string message) {
  output::WorkerExitReport report;
  report.message = std::move(message);
  auto guard = evaluation.mutex.lock();
  if (!guard.poisoned()) report.force_notices = !evaluation.state.superseded;
  return report;
}

output::Response merge_pending_output(EvaluationState& state, output::WorkerOutput& output, std::uint64_t cut) {
  output::Response reply = output::take_output_through(output, cut);
  if (std::optional<output::Response> idle = std::exchange(state.idle_output, std::nullopt)) {
    output::merge_idle_output(*idle, std::move(reply));
    reply = std::move(*idle);
  }
  if (std::optional<output::Response> prefix = std::exchange(state.prefix_reply, std::nullopt)) {
    output::merge_on_new_line(*prefix, std::move(reply));
    reply = std::move(*prefix);
  }
  return reply;
}

namespace {

using Kind = PollOutcome::Kind;

PollOutcome wait_at_most(Clock::duration wait) { return PollOutcome{Kind::WaitAtMost, {}, std::max(wait, Clock::duration::zero())}; }

/// Answers with what the cell printed so far: the output is cut now (stream
/// bytes not yet decoded stay pending), and the reply awaits delivery.
PollOutcome answer_now(Evaluation& evaluation, Kind kind) {
  std::uint64_t cut = output::seal_interval(*evaluation.output);
  output::Response reply = merge_pending_output(evaluation.state, *evaluation.output, cut);
  await_delivery(evaluation.state, reply);
  return PollOutcome{kind, std::move(reply), {}};
}

/// A running cell: the input rule when the worker waits for input and has
/// not been sent a whole line, else wait or (with `final`) answer with `kind`.
PollOutcome poll_running(Evaluation& evaluation, bool final, Kind kind) {
  EvaluationState& state = evaluation.state;
  if (state.input_request && !state.input_line_sent) {
    Clock::duration remaining = *state.input_request - Clock::now();
    if (!final && remaining > Clock::duration::zero()) return wait_at_most(remaining);
    return answer_now(evaluation, Kind::WaitingForStdin);
  }
  if (!final) return PollOutcome{Kind::Wait, {}, {}};
  return answer_now(evaluation, kind);
}

PollOutcome poll_completed(Evaluation& evaluation, CompletionKind kind) {
  EvaluationState& state = evaluation.state;
  state.reply_taken = true;
  if (!state.output_cut) {
    throw InvariantViolation(kind == CompletionKind::WorkerReplaced ? "a completed replacement must retain its output cut"
                                                                    : "a completed evaluation must retain its output cut");
  }
  std::uint64_t cut = *state.output_cut;
  state.output_cut.reset();
  output::Response reply = merge_pending_output(state, *evaluation.output, cut);
  Kind outcome = Kind::Done;
  if (kind == CompletionKind::WorkerReplaced) {
    outcome = Kind::Replaced;
  } else if (kind == CompletionKind::Finished && state.begun_under_control) {
    reply::append_done_notice(reply);
  }
  await_delivery(state, reply);
  return PollOutcome{outcome, std::move(reply), {}};
}

}  // namespace

Result<PollOutcome> poll_progress(Evaluation& evaluation, bool final) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  EvaluationState& state = evaluation.state;
  // Its client will not read this send's answer: what it would take stays
  // for the poll the client sends next.
  if (is_raised(state.claim_cancelled)) return PollOutcome{Kind::Cancelled, {}, {}};
  if (state.superseded) {
    std::optional<output::Response> left = std::exchange(state.restart_reply, std::nullopt);
    if (!left) return PollOutcome{Kind::Wait, {}, {}};
    return PollOutcome{Kind::RestartReply, std::move(*left), {}};
  }
  if (std::optional<output::Response> reclaimed = std::exchange(state.reclaimed_reply, std::nullopt)) {
    PollOutcome outcome{Kind::Reclaimed, std::move(*reclaimed), {}};
    await_delivery(state, outcome.reply);
    return outcome;
  }
  if (const Grace* grace = std::get_if<Grace>(&state.completion)) {
    Clock::time_point now = Clock::now();
    if (now < grace->deadline) return wait_at_most(grace->deadline - now);
    // The grace ran out: the cell completes here, so the waiter neither spins
    // nor waits for the timer thread to get round to it.
    state.completion = Completed{CompletionKind::Finished};
    state.output_cut = output::seal_cell_output(*evaluation.output);
    state.reply_taken = false;
  }
  if (const Completed* completed = std::get_if<Completed>(&state.completion)) {
    return poll_completed(evaluation, completed->kind);
  }
  // A cell still waiting for its worker to start says so, not that it runs.
  if (std::holds_alternative<WorkerFailed>(state.completion) || (state.waits_for_worker_start && !state.dispatched)) {
    return poll_running(evaluation, final, Kind::WorkerStarting);
  }
  return poll_running(evaluation, final, Kind::Running);
}

namespace {

/// Marks the record taken over and hands over what its waiters would have
/// had. The caller holds the lock.
EvaluationSettlement take_over(const std::shared_ptr<Evaluation>& evaluation, bool restart) {
  EvaluationState& state = evaluation->state;
  state.superseded = true;
  EvaluationSettlement settlement;
  const Completed* completed = std::get_if<Completed>(&state.completion);
  if (completed != nullptr && !state.reply_taken) {
    settlement.output_cut = state.output_cut;
    settlement.completion_kind = completed->kind;
  }
  settlement.delivery_ack = std::exchange(state.delivery_ack, std::nullopt);
  settlement.reclaimed_reply = std::exchange(state.reclaimed_reply, std::nullopt);
  settlement.evaluation = evaluation;
  settlement.still_running = completed == nullptr;
  settlement.restart = restart;
  settlement.begun_under_control = state.begun_under_control;
  settlement.polled = state.polled;
  return settlement;
}

}  // namespace

namespace {

/// Takes the record over once no completion grace runs: a grace under way is
/// slept out (the lock released meanwhile) and the record looked at again,
/// so the decision and the take-over happen under one hold of the lock and
/// a completion reported in between cannot slip through. `take` decides
/// under the lock; nothing taken means the record is left as it is.
template <class Take>
auto take_over_after_grace(const std::shared_ptr<Evaluation>& evaluation, Take take)
    -> Result<std::invoke_result_t<Take&, EvaluationState&>> {
  for (;;) {
    std::optional<Clock::time_point> grace_end;
    std::optional<std::invoke_result_t<Take&, EvaluationState&>> taken;
    {
      auto guard = evaluation->mutex.lock();
      if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
      if (const Grace* grace = std::get_if<Grace>(&evaluation->state.completion)) {
        grace_end = grace->deadline;
      } else {
        taken.emplace(take(evaluation->state));
      }
    }
    if (grace_end) {
      std::this_thread::sleep_until(*grace_end);
      finish_completion_grace(*evaluation);
      continue;
    }
    evaluation->changed.notify_all();
    return std::move(*taken);
  }
}

}  // namespace

Result<EvaluationSettlement> reserve_for_restart(const std::shared_ptr<Evaluation>& evaluation) {
  return take_over_after_grace(evaluation, [&](EvaluationState&) { return take_over(evaluation, true); });
}

Result<std::optional<EvaluationSettlement>> settle_interrupted(const std::shared_ptr<Evaluation>& evaluation,
                                                               bool restart) {
  return take_over_after_grace(evaluation, [&](EvaluationState& state) -> std::optional<EvaluationSettlement> {
    if (!std::holds_alternative<Completed>(state.completion)) return std::nullopt;
    return take_over(evaluation, restart);
  });
}

}  // namespace tarvick::worker_client::evaluation
