#pragma once
/// Tape operations that also read or change a cell's evaluation record: the
/// end of a worker, the reply of a record a restart takes over, a reply
/// parked for the waiter of such a record, and the refusal of a cell while an
/// interrupted one still runs.

#include <cstdint>
#include <memory>
#include <variant>

#include "common/error.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::evaluation {

/// The worker ended during the cell: its exit notices go on the tape (not
/// for an exit a settlement expected, unless the report insists or the
/// state was lost), the cell completes with `kind`, and its output is sealed.
/// With a poisoned lock nothing happens.
void record_worker_exit(evaluation::Evaluation& evaluation, const output::WorkerExitReport& report,
                        evaluation::CompletionKind kind);

/// A settled record's output in two parts: the cell's own reply and what
/// else the tape held.
struct SettledReply {
  output::Response pending;
  output::Response tape;
};

/// The reply of a record that a restart or interrupt took over. A completed
/// cell's reply runs through its cut and the rest of the tape is the second
/// part; otherwise the cell's output is sealed now. A completed cell's reply
/// gets the status its poll would have given; a reply that came back
/// unwritten goes before it, the older first, on a line of its own.
Result<SettledReply> settle_evaluation_reply(evaluation::EvaluationSettlement& settlement,
                                             output::WorkerOutput& output);

/// Leaves `response` for the send still waiting on the record (it returns
/// it as its restart reply) and hands back the receiving end of the reply's
/// acknowledgment. Without a waiter the response comes back unchanged; with
/// a poisoned lock it comes back with that error.
using ParkedReply = std::variant<output::AcknowledgmentChannel::Receiver, output::Response>;
ParkedReply park_reply_for_acknowledgment(evaluation::Evaluation& evaluation, output::Response response);

/// A cell sent while an interrupted one still runs: the claim on the running
/// one, to be waited on; the later reply says the cell was not run.
struct InterruptedWait {
  evaluation::PollGuard claim;
  bool with_cell = false;
};
/// Claims the interrupted record's poll for a `send` whose cancellation
/// raises `cancelled`. A refused claim is the reply: its message as an error,
/// headed for the recovery slot.
std::variant<InterruptedWait, output::Response> refuse_cell_interrupt_pending(
    const std::shared_ptr<output::WorkerOutput>& output, const std::shared_ptr<evaluation::Evaluation>& evaluation,
    bool with_cell, evaluation::CancelFlag cancelled = {});

/// What the later reply of an `InterruptedWait` with a cell carries.
inline constexpr std::string_view kInterruptedStillActive = "interrupted evaluation is still active; cell was not run";

}  // namespace tarvick::worker_client::evaluation
