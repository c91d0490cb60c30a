#pragma once
/// Starting the worker in the worker slot when none runs (for a cell, a
/// restart, or stdin), and stdin delivered to the worker outside a cell.
/// Every operation here is called with, or takes, the "worker lock".

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/spawn.hpp"
#include "output/notices.hpp"

namespace tarvick::worker_client::send {

/// Starts a worker in `slot` (held under the "worker lock") unless one runs.
/// A session start announces "starting new worker" on the tape when a worker
/// ran before; a restart start does not, and finishes the restart once the
/// worker is ready.
Result<void> start_worker(const std::shared_ptr<client::ClientRecord>& client, client::WorkerSlot& slot,
                          const client::SessionToken& token, client::SpawnKind kind = client::SpawnKind::Session);

/// `message`, extended with "; additionally failed to clear the worker
/// shutdown handle: {}" when the lifecycle's handle of a worker that failed
/// to start cannot be released.
Error append_clear_handle_failure(client::ClientRecord& client, const client::SessionToken& token, Error message);

/// A stdin delivery that failed, with the exit of a worker it retired.
struct StdinFailure {
  Error error;
  std::optional<client::WorkerOutcome> outcome;
};
/// Delivers `text` to the worker as one `stdin` command, starting a worker
/// first when none runs. A worker whose command writer stopped is retired.
std::expected<void, StdinFailure> send_stdin(const std::shared_ptr<client::ClientRecord>& client, std::string text,
                                             const client::SessionToken& token);

}  // namespace tarvick::worker_client::send
