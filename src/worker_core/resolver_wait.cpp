/*
 * Waits on the sideband for a resolver's answer and turns the answer for R packages into an
 * RResolution. The read loop also serves the Python waits, so it judges nothing: whatever is not a
 * cell or a preparation, shutdown included, goes back to the caller.
 */
#include "worker_core/resolver_wait.hpp"

#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core {

namespace wr = protocol;

Result<wr::ServerMessage> read_resolver_response() {
  for (;;) {
    auto message = read_server_message();
    if (!message) return message;
    if (message->holds<wr::Evaluate>() || message->holds<wr::PrepareR>() || message->holds<wr::PreparePython>()) {
      // Queued in arrival order: if Evaluate, PrepareR and RResolved arrive, the first two wait in
      // the queue and the third is returned.
      if (auto r = defer_message(std::move(*message)); !r) return std::unexpected(r.error());
      continue;
    }
    return message;
  }
}

RResolution resolve_r(std::vector<std::string> packages) {
  if (auto sent = send_resolver_message(wr::WorkerMessage(wr::ResolveR{std::move(packages)})); !sent) {
    return RResolutionError{sent.error().message()};
  }
  auto answer = read_resolver_response();
  if (!answer) return RResolutionError{fail_with(answer.error().message()).message()};
  if (const auto* resolved = answer->get_if<wr::RResolved>()) return RResolved{resolved->library};
  if (const auto* failed = answer->get_if<wr::RResolutionFailed>()) {
    // An Operation failure is also recorded as the worker's own; other kinds reach the caller with
    // their kind intact and leave the slot alone.
    if (failed->failure == wr::ResolutionFailureKind::Operation) {
      return RResolutionError{fail_with(failed->message).message()};
    }
    return RResolutionFailed{failed->failure, failed->message};
  }
  if (answer->holds<wr::ShutdownWorker>()) {
    shutdown_requested.store(true);
    return RResolutionError{"worker is shutting down"};
  }
  return RResolutionError{fail_with("worker received a Python resolver response while resolving R").message()};
}

}  // namespace tarvick::worker_core
