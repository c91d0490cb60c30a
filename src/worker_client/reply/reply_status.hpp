#pragma once
/// The one status line a reply may end with, telling the client what the
/// session does now.

#include <cstdint>

#include "worker_client/output/response.hpp"

namespace tarvick::worker_client {

enum class ReplyStatus : std::uint8_t {
  /// "[done]", only on a reply that shows nothing else.
  Done,
  /// "[running; poll with an empty send]", always on a line of its own.
  Running,
  /// "[waiting for stdin]", on a new line unless the output just ended one.
  WaitingForStdin,
  /// "[idle]" after a poll; left out of an error reply.
  Idle,
  /// "[worker starting]".
  WorkerStarting,
  /// "[idle]" for a reply that has no other status to give.
  IdleAlone,
};

/// Appends the status line by its rule and returns the reply.
output::Response append_reply_status(output::Response response, ReplyStatus status);

/// Appends "[done]" to a reply that is not an error, whatever it shows: a
/// cell begun together with a control request always says it finished.
void append_done_notice(output::Response& response);

}  // namespace tarvick::worker_client
