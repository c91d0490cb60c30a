#include "worker_client/evaluation/reply_settlement.hpp"

#include <utility>

#include "output/merge.hpp"
#include "reply/reply_status.hpp"

namespace tarvick::worker_client::evaluation {

namespace {

bool shows_anything(const output::WorkerExitReport& report) {
  return !report.message.empty() || report.exit.has_value() || report.state_lost;
}

/// The status a poll of the completed cell would have ended with; "[done]"
/// never follows an error.
void append_completion_status(output::Response& reply, evaluation::CompletionKind kind, bool begun_under_control) {
  if (kind == evaluation::CompletionKind::WorkerReplaced) {
    reply = reply::append_reply_status(std::move(reply), reply::ReplyStatus::IdleAlone);
  } else if (reply.is_error) {
    return;
  } else if (kind == evaluation::CompletionKind::Finished && begun_under_control) {
    reply::append_done_notice(reply);
  } else {
    reply = reply::append_reply_status(std::move(reply), reply::ReplyStatus::Done);
  }
}

}  // namespace

void record_worker_exit(evaluation::Evaluation& evaluation, const output::WorkerExitReport& report,
                        evaluation::CompletionKind kind) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return;
    evaluation::EvaluationState& state = evaluation.state;
    state.input_request.reset();
    bool expected = state.superseded && !report.force_notices && !report.state_lost;
    if (shows_anything(report) && !expected) output::append_worker_exit(*evaluation.output, report);
    state.completion = evaluation::Completed{kind};
    state.output_cut = output::seal_cell_output(*evaluation.output);
    state.reply_taken = false;
  }
  evaluation.changed.notify_all();
}

Result<SettledReply> settle_evaluation_reply(evaluation::EvaluationSettlement& settlement,
                                             output::WorkerOutput& output) {
  evaluation::Evaluation& evaluation = *settlement.evaluation;
  SettledReply settled;
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(evaluation::kStateLockPoisoned));
    if (settlement.output_cut) {
      settled.pending = evaluation::merge_pending_output(evaluation.state, output, *settlement.output_cut);
      settled.tape = output::take_output(output);
    } else {
      std::uint64_t cut = output::seal_cell_output(output);
      settled.pending = evaluation::merge_pending_output(evaluation.state, output, cut);
    }
  }
  if (settlement.completion_kind) {
    append_completion_status(settled.pending, *settlement.completion_kind, settlement.begun_under_control);
  }
  if (std::optional<output::Response> reclaimed = std::exchange(settlement.reclaimed_reply, std::nullopt)) {
    // A reply that came back unwritten is older than everything after it,
    // as it would have come first in the next poll's reply.
    output::merge_on_new_line(*reclaimed, std::move(settled.pending));
    settled.pending = std::move(*reclaimed);
  }
  return settled;
}

ParkedReply park_reply_for_acknowledgment(evaluation::Evaluation& evaluation, output::Response response) {
  std::optional<output::Response> replaced;
  output::AcknowledgmentChannel::Receiver receiver;
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) {
      output::push_error_text(response, evaluation::kStateLockPoisoned);
      return response;
    }
    evaluation::EvaluationState& state = evaluation.state;
    // Only a send holding the poll claim can take the reply and answer with
    // it; without one the caller keeps it.
    if (!state.polled) return response;
    receiver = output::attach_acknowledgment(response);
    replaced = std::exchange(state.restart_reply, std::move(response));
  }
  evaluation.changed.notify_all();
  // An earlier parked reply is dropped here, outside the lock, which hands it
  // to its own target.
  replaced.reset();
  return receiver;
}

std::variant<InterruptedWait, output::Response> refuse_cell_interrupt_pending(
    const std::shared_ptr<output::WorkerOutput>& output, const std::shared_ptr<evaluation::Evaluation>& evaluation,
    bool with_cell, evaluation::CancelFlag cancelled) {
  Result<evaluation::PollGuard> claim = evaluation::claim_poll(evaluation, std::move(cancelled));
  if (!claim) {
    output::Response reply = output::error_response(claim.error().message());
    output::set_recovery_target(reply, output);
    return reply;
  }
  return InterruptedWait{std::move(*claim), with_cell};
}

}  // namespace tarvick::worker_client::evaluation
