#pragma once
/// The reply of a restart request, and of an interrupt that settles the
/// evaluation it stopped: the evaluation's own reply (taken back from a
/// waiting `send` when it was handed out, or parked for the `send` that
/// polls it), the output printed meanwhile, and the notices of a stopped
/// evaluation and of a worker whose state was lost.
///
/// No lock is held while a handed-out reply is waited for.

#include <optional>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/evaluation/evaluation.hpp"
#include "output/response.hpp"

namespace tarvick::worker_client::client {

/// A restart's reply, and where the reply parked for a polling `send` comes
/// back unless that `send` wrote it.
struct RestartReply {
  output::Response reply;
  std::optional<output::AcknowledgmentChannel::Receiver> acknowledgment;
};
/// Settles the evaluation a restart or interrupt ends (nothing when none
/// ran) into its reply.
Result<RestartReply> stop_evaluation_for_restart(ClientRecord& client,
                                                 std::optional<evaluation::EvaluationSettlement> settlement,
                                                 bool worker_state_lost);

/// The whole reply: the parked reply is waited for and appended when it
/// comes back.
output::Response restart_reply_of(RestartReply stopped);

}  // namespace tarvick::worker_client::client
