/*
 * Turns a request for a Python interpreter or version into one send followed by a wait for its
 * answer. Both public functions wrap their request and share wait_for, whose Wait value decides
 * which pair of answers is acceptable. Failures come in two weights: a broken exchange is recorded
 * for the whole worker as well as returned, while a refusal by the host goes to the caller alone.
 */
#include "worker_core/python_resolver_wait.hpp"

#include "worker_core/process_environment.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker_core/resolver_wait.hpp"

namespace tarvick::worker_core {
namespace {

namespace wr = protocol;

enum class Wait { Python, Version };

/// Sends the request and classifies the answer. Answers of another exchange
/// and read failures are recorded as the worker failure; `shutdown` sets the
/// shutdown flag.
Result<std::string> wait_for(const wr::WorkerMessage& request, Wait wait) {
  // Not recorded here: send_resolver_message already records a failed write, and deliberately
  // leaves an oversized request unrecorded.
  if (auto sent = send_resolver_message(request); !sent) return std::unexpected(sent.error());
  auto answer = read_resolver_response();
  if (!answer) return std::unexpected(fail_with(answer.error().message()));
  const bool python = wait == Wait::Python;
  if (answer->holds<wr::ShutdownWorker>()) {
    shutdown_requested.store(true);
    // Plain fail, not fail_with: an orderly shutdown does not fill the failure slot.
    return fail("worker is shutting down");
  }
  if (answer->holds<wr::RResolved>() || answer->holds<wr::RResolutionFailed>()) {
    return std::unexpected(fail_with(python ? "worker received an R environment response while resolving Python"
                                            : "worker received an R environment response while resolving a Python version"));
  }
  if (python) {
    if (const auto* resolved = answer->get_if<wr::PythonResolved>()) {
      // Picks up font lists added to the user's cache since start-up, before the caller gets the
      // interpreter's path.
      copy_font_caches();
      return resolved->python;
    }
    // The failure slot stays untouched, so console output, which is dropped while a failure is
    // held, keeps flowing.
    if (const auto* failed = answer->get_if<wr::PythonResolutionFailed>()) return fail(failed->message);
    return std::unexpected(fail_with("worker received a Python version response while resolving Python"));
  }
  if (const auto* resolved = answer->get_if<wr::PythonVersionResolved>()) return resolved->version;
  if (const auto* failed = answer->get_if<wr::PythonVersionResolutionFailed>()) return fail(failed->message);
  return std::unexpected(fail_with("worker received a Python environment response while resolving a Python version"));
}

}  // namespace

Result<std::string> resolve_python(python_records::PythonResolveRequest request) {
  return wait_for(wr::WorkerMessage(wr::ResolvePython{std::move(request)}), Wait::Python);
}

Result<std::string> resolve_python_version(python_records::PythonVersionResolveRequest request) {
  return wait_for(wr::WorkerMessage(wr::ResolvePythonVersion{std::move(request)}), Wait::Version);
}

}  // namespace tarvick::worker_core
