#pragma once
/// The one status line a reply may end with, telling the client what the
/// session does now.

#include <cstdint>

#include "output/response.hpp"

namespace tarvick::reply {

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

/// What a submission or session control says of the session after its
/// reply; each maps to a status, except the two plain codes.
enum class OutcomeCode : std::uint8_t {
  Idle = 0,
  Plain = 1,
  Running = 2,
  WaitingForStdin = 3,
  Done = 4,
  WorkerStarting = 5,
  IdleAlone = 6,
  PlainAfterSettlement = 7,
};

/// Appends the status of `code` (nothing for the plain codes).
output::Response reply_with_outcome(OutcomeCode code, output::Response response);

/// Appends the status line by its rule and returns the reply.
output::Response append_reply_status(output::Response response, ReplyStatus status);

/// Appends "[done]" to a reply that is not an error, whatever it shows: a
/// cell begun together with a control request always says it finished.
void append_done_notice(output::Response& response);

}  // namespace tarvick::reply
