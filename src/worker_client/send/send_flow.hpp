#pragma once
/// What one `send` does: its argument checks, one of four paths (control,
/// requirements only, requirements with a cell, the plain path of cells,
/// polls and stdin), at most one wait for an evaluation, and the reply.
/// Runs on the blocking pool and blocks until the reply is ready.

#include <memory>

#include "server/tool_result.hpp"
#include "server/worker_client.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::send {

server::ToolResult run_send(const std::shared_ptr<client::ClientRecord>& client, server::SendCall call);

/// The reply of a wait: its outcome mapped to the status line.
output::Response reply_of_wait(Result<evaluation::PollOutcome> outcome);

/// The reply of a cell that was not run because the interrupted evaluation
/// still runs: an error saying so, then the status of the outcome.
output::Response reply_interrupted_still_active(evaluation::PollOutcome outcome);

}  // namespace tarvick::worker_client::send
