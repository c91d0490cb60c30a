// Starting the worker on demand, and stdin outside a cell.

#include "worker_client/send/worker_start.hpp"

#include <fmt/format.h>

#include "worker_client/client/lifecycle.hpp"
#include "worker_client/environment/worker_start.hpp"
#include "worker_client/send/preparation.hpp"

namespace tarvick::worker_client::send {

// The original cause stays first in the text, and after a successful clear `message` comes back
// unchanged, so a caller can pass a start failure through here unconditionally.
Error append_clear_handle_failure(client::ClientRecord& client, const client::SessionToken& token, Error message) {
  if (Result<void> cleared = client::lifecycle::discard_worker_handle(client, token); !cleared) {
    return Error(fmt::format("{}; additionally failed to clear the worker shutdown handle: {}", message.message(),
                             cleared.error().message()));
  }
  return message;
}

// `slot.state` is written here only after the spawn succeeded, so each earlier return leaves the
// slot as this function found it and a later call can try again.
Result<void> start_worker(const std::shared_ptr<client::ClientRecord>& client, client::WorkerSlot& slot,
                          const client::SessionToken& token, client::SpawnKind kind) {
  if (slot.running() != nullptr) return {};
  // Held until the start ends, so that an interrupt meanwhile can mark it.
  Result<std::shared_ptr<client::WorkerStartAttempt>> attempt = client::lifecycle::begin_worker_start(client, token);
  if (!attempt) return std::unexpected(attempt.error());
  // Declared at function scope so that the environment lock, once taken, is held through the spawn
  // and the note after it. It is taken after the "worker lock", which the caller already holds;
  // keep that order.
  std::optional<PoisonableMutex::Guard> environment_guard;
  if (client->environment_present) {
    environment_guard.emplace(client->environment_mutex);
    if (environment_guard->poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
    if (Result<void> resolved = resolve_environment_for_start(*client, token); !resolved) return resolved;
  }
  client::RelayWorkerRequest request = client::relay_worker_request(client, token, client->environment);
  // Written before the spawn, so the tape carries the notice even when the start then fails. A
  // slot that never held a worker is not `Retired` and gets no notice.
  if (kind == client::SpawnKind::Session && std::holds_alternative<client::WorkerSlot::Retired>(slot.state)) {
    output::append_notice(*client->output, "starting new worker");
  }
  std::expected<client::RelayWorker, client::SpawnFailure> spawned =
      client::spawn_relay_worker(std::move(request), kind);
  if (!spawned) return std::unexpected(std::move(spawned.error().error));
  if (environment_guard && client->environment) environment::note_worker_started(*client->environment);
  slot.state = std::make_unique<client::RelayWorker>(std::move(*spawned));
  return {};
}

std::expected<void, StdinFailure> send_stdin(const std::shared_ptr<client::ClientRecord>& client, std::string text,
                                             const client::SessionToken& token) {
  // Failures that retired no worker carry an empty outcome.
  auto refused = [](Error error) { return std::unexpected(StdinFailure{std::move(error), std::nullopt}); };
  if (Result<void> current = client::lifecycle::ensure_current_session(*client, token); !current) {
    return refused(current.error());
  }
  auto guard = client->worker_mutex.lock();
  if (guard.poisoned()) return refused(Error(std::string(client::kWorkerLockPoisoned)));
  // The session may have changed while this thread waited for the lock. The first check only
  // spares a stale caller that wait; this one decides.
  if (Result<void> current = client::lifecycle::ensure_current_session(*client, token); !current) {
    return refused(current.error());
  }
  if (client->worker.running() == nullptr) {
    if (Result<void> started = start_worker(client, client->worker, token); !started) {
      return refused(append_clear_handle_failure(*client, token, started.error()));
    }
  }
  // Not null here: either a worker already ran, or `start_worker` succeeded and filled the slot.
  client::RelayWorker& worker = *client->worker.running();
  Result<void> sent = client::send_relay_command(worker.handles.commands, protocol::Stdin{std::move(text)});
  if (sent) return {};
  Error failure = sent.error();
  // Still under the "worker lock", so no other holder of it can use the failed worker before it is
  // retired.
  Result<std::optional<client::WorkerOutcome>> retired =
      client::lifecycle::retire_failed_worker(*client, client->worker, token);
  if (!retired) return refused(client::append_stop_failure(std::move(failure), retired.error()));
  return std::unexpected(StdinFailure{std::move(failure), std::move(*retired)});
}

}  // namespace tarvick::worker_client::send
