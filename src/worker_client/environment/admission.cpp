// The lifecycle's admission of environment changes.

#include "worker_client/environment/admission.hpp"

namespace tarvick::worker_client::environment {

Result<bool> admit_change(ClientRecord& client, const SessionToken& token) {
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kLifecycleLockPoisoned));
  const LifecycleState& s = client.lifecycle;
  if (std::holds_alternative<PhaseRestarting>(s.phase)) return fail("worker is restarting");
  if (std::holds_alternative<PhaseShuttingDown>(s.phase)) return fail("worker is shutting down");
  if (s.session != token) return fail("session restarted before the operation began");
  return s.environment_changed;
}

Result<bool> while_current(ClientRecord& client, const SessionToken& token,
                           const std::function<void(LifecycleState&)>& commit) {
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kLifecycleLockPoisoned));
  LifecycleState& s = client.lifecycle;
  if (!std::holds_alternative<PhaseOpen>(s.phase) || s.session != token) return false;
  commit(s);
  return true;
}

}  // namespace tarvick::worker_client::environment
