#pragma once
/// Getting a cell running: shared access to the session, the evaluation
/// record a cell leaves for later polls, the blocking task that runs it on
/// the worker (starting one first when none runs), and the output collected
/// while no cell runs.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/lifecycle.hpp"
#include "reply/reply_status.hpp"
#include "worker_client/send/cell.hpp"

namespace tarvick::worker_client::send {

/// A shared permit of the session-control lock, held for a whole `send`;
/// "session control is in progress" while a restart or interrupt holds it,
/// or the lifecycle's refusal.
Result<std::shared_lock<std::shared_mutex>> enter_session(client::ClientRecord& client);

/// A new evaluation with its first poll claim.
struct BegunEvaluation {
  std::shared_ptr<evaluation::Evaluation> evaluation;
  evaluation::PollGuard claim;
};

/// Admits the cell (under `control` when a restart or interrupt carries it),
/// finds the evaluation slot free ("worker is already evaluating a cell;
/// poll without a code field" otherwise), builds the record with the idle
/// output and `prefix`, writes `stdin` to it, and starts the cell's task.
/// `prefix` is taken only when the record is built; a refusal leaves it.
Result<BegunEvaluation> begin_evaluation(const std::shared_ptr<client::ClientRecord>& client, Cell cell,
                                         std::optional<std::string> stdin_text, const client::SessionToken& token,
                                         CallIdentity call, const client::lifecycle::SessionControlGuard* control,
                                         std::optional<output::Response>& prefix);

/// An ordinary `send`'s cell: `begin_evaluation` without control or prefix.
Result<BegunEvaluation> start_cell(const std::shared_ptr<client::ClientRecord>& client,
                                   const client::SessionToken& token, Cell cell, std::optional<std::string> stdin_text,
                                   CallIdentity call);

/// The cell's task, on the blocking pool: checks the session, starts a worker
/// when none runs, and waits (on cloned handles, without the "worker lock")
/// until the worker completed the cell. A worker that fails is retired and
/// replaced; every failure ends the evaluation with a notice.
void run_on_worker(const std::shared_ptr<client::ClientRecord>& client, const Cell& cell,
                   const std::shared_ptr<evaluation::Evaluation>& evaluation, const client::SessionToken& token,
                   std::shared_ptr<client::WorkerStartAttempt> attempt);

/// The first part of the cell's task done on the calling thread: when a
/// worker runs, hands it the cell (or ends the record with why it could
/// not) and leaves the wait for its answer to a task on the pool; true then.
/// False, with nothing done, when no worker runs.
bool dispatch_to_running_worker(const std::shared_ptr<client::ClientRecord>& client, const Cell& cell,
                                const std::shared_ptr<evaluation::Evaluation>& evaluation,
                                const client::SessionToken& token);

/// The evaluation in the slot (a finished one has left it) and its session.
Result<client::ActiveEvaluation> active_evaluation(
    client::ClientRecord& client);

/// The output produced while no cell ran, with what the session does now.
struct IdleOutput {
  output::Response reply;
  reply::OutcomeCode outcome = reply::OutcomeCode::Idle;
};
/// An empty `send` with no evaluation: the tape so far; a worker found
/// failed is retired and its exit notices end the reply (no status).
Result<IdleOutput> collect_idle_output(client::ClientRecord& client, const client::SessionToken& token);

}  // namespace tarvick::worker_client::send
