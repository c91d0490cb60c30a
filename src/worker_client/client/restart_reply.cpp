// The reply of a restart request, and of an interrupt that settles the
// evaluation it stopped.

#include "worker_client/client/restart_reply.hpp"

#include "worker_client/evaluation/reply_settlement.hpp"
#include "output/merge.hpp"
#include "output/notices.hpp"

namespace tarvick::worker_client::client {

namespace {

/// Takes a reply back through its acknowledgment; the delivery side hands
/// back the reply it owns before it lets go.
void reclaim_into(output::Response& restart_reply, output::AcknowledgmentChannel::Receiver& acknowledgment) {
  // Blocks until the delivery side answers or lets go. The outer optional is empty when nothing
  // was sent, the inner one when there is no reply to take back; either way the restart reply
  // stays as it was.
  std::optional<std::optional<output::Response>> returned = acknowledgment.receive();
  if (returned && *returned) output::merge_on_new_line(restart_reply, std::move(**returned));
}

}  // namespace

// Builds the text in order: a reply taken back from delivery, the evaluation's pending reply, the
// output tape, then the notices. A failed settlement returns before anything is reclaimed or
// parked.
Result<RestartReply> stop_evaluation_for_restart(ClientRecord& client,
                                                 std::optional<evaluation::EvaluationSettlement> settlement,
                                                 bool worker_state_lost) {
  evaluation::SettledReply base;
  if (settlement) {
    Result<evaluation::SettledReply> settled = evaluation::settle_evaluation_reply(*settlement, *client.output);
    if (!settled) return std::unexpected(settled.error());
    base = std::move(*settled);
  } else {
    // With no evaluation to settle, the tape is the only content and the pending reply stays
    // empty.
    base.tape = output::take_output(*client.output);
  }
  bool still_running = settlement && settlement->still_running;
  RestartReply result;
  std::optional<output::Response> set_aside;
  bool state_lost_noted = false;
  if (settlement && settlement->delivery_ack) {
    reclaim_into(result.reply, *settlement->delivery_ack);
    set_aside = std::move(base.pending);
  } else if (settlement && settlement->polled) {
    // The polling send gets this reply instead of the restart, so it must carry its own notices
    // and error flag.
    output::Response own = std::move(base.pending);
    if (still_running) output::push_bracketed_notice(own, "stopped by session restart request before evaluation finished");
    if (worker_state_lost) {
      output::push_bracketed_notice(own, "worker stopped: in-memory state lost");
      state_lost_noted = true;
    }
    own.is_error = true;
    evaluation::ParkedReply parked = evaluation::park_reply_for_acknowledgment(*settlement->evaluation, std::move(own));
    if (auto* acknowledgment = std::get_if<output::AcknowledgmentChannel::Receiver>(&parked)) {
      result.acknowledgment = std::move(*acknowledgment);
    } else {
      // The reply came back at once instead of being parked, so it leads the restart's reply and
      // there is no acknowledgment to wait for.
      output::merge_on_new_line(result.reply, std::move(std::get<output::Response>(parked)));
    }
  } else {
    result.reply = std::move(base.pending);
  }
  if (set_aside) output::merge_on_new_line(result.reply, std::move(*set_aside));
  output::merge_on_new_line(result.reply, std::move(base.tape));
  if (still_running) output::push_bracketed_notice(result.reply, "active evaluation stopped by session restart request");
  // Skipped when the polled reply already says so: a running, polled evaluation whose worker state
  // is lost puts two notices in its own reply and only the "active evaluation" one here.
  if (worker_state_lost && !state_lost_noted) output::push_bracketed_notice(result.reply, "worker stopped: in-memory state lost");
  return result;
}


output::Response restart_reply_of(RestartReply stopped) {
  // A parked reply that comes back lands after the tape and notices already merged.
  if (stopped.acknowledgment) reclaim_into(stopped.reply, *stopped.acknowledgment);
  return std::move(stopped.reply);
}

}  // namespace tarvick::worker_client::client
