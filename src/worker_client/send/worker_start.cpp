// Starting the worker on demand, and stdin outside a cell.

#include "worker_client/send/worker_start.hpp"

#include <fmt/format.h>

#include "worker_client/client/lifecycle.hpp"
#include "worker_client/environment/worker_start.hpp"
#include "worker_client/send/preparation.hpp"

namespace tarvick::worker_client {

Error append_clear_handle_failure(ClientRecord& client, const SessionToken& token, Error message) {
  if (Result<void> cleared = lifecycle::discard_worker_handle(client, token); !cleared) {
    return Error(fmt::format("{}; additionally failed to clear the worker shutdown handle: {}", message.message(),
                             cleared.error().message()));
  }
  return message;
}

Result<void> start_worker(const std::shared_ptr<ClientRecord>& client, WorkerSlot& slot, const SessionToken& token,
                          SpawnKind kind) {
  if (slot.running() != nullptr) return {};
  // Held until the start ends, so that an interrupt meanwhile can mark it.
  Result<std::shared_ptr<WorkerStartAttempt>> attempt = lifecycle::begin_worker_start(client, token);
  if (!attempt) return std::unexpected(attempt.error());
  std::optional<PoisonableMutex::Guard> environment_guard;
  if (client->environment_present) {
    environment_guard.emplace(client->environment_mutex);
    if (environment_guard->poisoned()) return fail(std::string(kEnvironmentLockPoisoned));
    if (Result<void> resolved = resolve_environment_for_start(*client, token); !resolved) return resolved;
  }
  RelayWorkerRequest request = relay_worker_request(client, token, client->environment);
  if (kind == SpawnKind::Session && std::holds_alternative<WorkerSlot::Retired>(slot.state)) {
    output::append_notice(*client->output, "starting new worker");
  }
  std::expected<RelayWorker, SpawnFailure> spawned = spawn_relay_worker(std::move(request), kind);
  if (!spawned) return std::unexpected(std::move(spawned.error().error));
  if (environment_guard && client->environment) environment::note_worker_started(*client->environment);
  slot.state = std::make_unique<RelayWorker>(std::move(*spawned));
  return {};
}

std::expected<void, StdinFailure> send_stdin(const std::shared_ptr<ClientRecord>& client, std::string text,
                                             const SessionToken& token) {
  auto refused = [](Error error) { return std::unexpected(StdinFailure{std::move(error), std::nullopt}); };
  if (Result<void> current = lifecycle::ensure_current_session(*client, token); !current) {
    return refused(current.error());
  }
  auto guard = client->worker_mutex.lock();
  if (guard.poisoned()) return refused(Error(std::string(kWorkerLockPoisoned)));
  if (Result<void> current = lifecycle::ensure_current_session(*client, token); !current) {
    return refused(current.error());
  }
  if (client->worker.running() == nullptr) {
    if (Result<void> started = start_worker(client, client->worker, token); !started) {
      return refused(append_clear_handle_failure(*client, token, started.error()));
    }
  }
  RelayWorker& worker = *client->worker.running();
  Result<void> sent = send_relay_command(worker.handles.commands, protocol::Stdin{std::move(text)});
  if (sent) return {};
  Error failure = sent.error();
  Result<std::optional<WorkerOutcome>> retired = lifecycle::retire_failed_worker(*client, client->worker, token);
  if (!retired) return refused(append_stop_failure(std::move(failure), retired.error()));
  return std::unexpected(StdinFailure{std::move(failure), std::move(*retired)});
}

}  // namespace tarvick::worker_client
