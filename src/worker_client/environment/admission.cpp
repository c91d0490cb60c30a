// The lifecycle's admission of environment changes.

#include "worker_client/environment/admission.hpp"

namespace tarvick::worker_client::environment {

// The phase is tested before the token, so a caller caught by a restart hears about the restart
// and not about a stale session. A true result is a success value, not a refusal: callers must
// test it separately and answer that a restart is required.
Result<bool> admit_change(client::ClientRecord& client, const client::SessionToken& token) {
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
  const client::LifecycleState& s = client.lifecycle;
  if (std::holds_alternative<client::PhaseRestarting>(s.phase)) return fail("worker is restarting");
  if (std::holds_alternative<client::PhaseShuttingDown>(s.phase)) return fail("worker is shutting down");
  if (s.session != token) return fail("session restarted before the operation began");
  return s.environment_changed;
}

Result<bool> while_current(client::ClientRecord& client, const client::SessionToken& token,
                           const std::function<void(client::LifecycleState&)>& commit) {
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
  client::LifecycleState& s = client.lifecycle;
  // A stale or closed session gives false and leaves the state untouched; only a poisoned lock is
  // an error.
  if (!std::holds_alternative<client::PhaseOpen>(s.phase) || s.session != token) return false;
  // This runs with the lifecycle mutex held, so `commit` must not lock it again.
  commit(s);
  return true;
}

}  // namespace tarvick::worker_client::environment
