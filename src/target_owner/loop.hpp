#pragma once
/// The owner loop: one owned target from creation to confirmed removal.
/// The loop creates the target through its backend, runs the transport that
/// starts the in-target launcher, re-frames the launcher's stream as its own
/// (greeting with the target's identity), retires the target on every path
/// that reached the creation, and ends its stream with one `Retired`. A
/// signal or the closing of the server's input cancels whatever step runs;
/// the retirement then still runs, with a handle of its own.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/backend.hpp"

namespace tarvick::target_owner {

/// The content of `Retired`: the first error, the retirement's error, or
/// both as "{first}; {retirement}"; confirmed exactly when the retirement
/// succeeded.
launch_protocol::Retired join_errors(const std::optional<std::string>& first, const Result<void>& retirement);

/// Runs one owned target. Success when its removal was confirmed, even if
/// the session failed (that failure travels in `Retired`); otherwise the
/// joined error, or "target retirement is unconfirmed" when there is none.
/// With a confirmed removal, a failed write of `Retired` is the error.
Result<void> run_owner_loop(ContainerBackend& backend, const launch_protocol::Bootstrap& bootstrap,
                            const OwnerStreams& streams = {});

/// Writes one `Retired` frame to `output_fd`, after the end of a frame that
/// `unfinished` still owes, both within `end_wait` (the kind's retirement
/// wait): the system's or the transfer's error text otherwise (nothing of the
/// report is written when the owed end cannot be).
Result<void> write_retired(int output_fd, const launch_protocol::Retired& report,
                           launch_protocol::UnfinishedFrame& unfinished, std::chrono::milliseconds end_wait);

}  // namespace tarvick::target_owner
