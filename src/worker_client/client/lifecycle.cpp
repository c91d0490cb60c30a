// The session lifecycle: phases, tokens, admissions and the worker handle.

#include "worker_client/client/lifecycle.hpp"

#include "common/deadline.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::client::lifecycle {

namespace {

// Guards one client's session state with short decisions made under the lifecycle lock, and leaves
// slow work such as shutting workers down until the lock is free. A session is identified by a
// token compared by pointer; a restart swaps in a new token, which makes work begun under the old
// one stale. A start registers an attempt and, once the worker is ready, commits its shutdown
// handle, or has the worker shut down if the state has moved on. A restart goes from open to
// restarting and back, while shutdown is final: no function here leaves that phase. Handles and
// operations taken out of the state pass to the caller.
constexpr std::string_view kRestarting = "worker is restarting";
constexpr std::string_view kShuttingDown = "worker is shutting down";
constexpr std::string_view kStaleSession = "session restarted before the operation began";
constexpr std::string_view kStartupInterrupted = "worker startup interrupted";
// Counted from the moment the restart is admitted; this deadline also bounds the shutdown of a
// worker refused because a restart is under way.
constexpr std::chrono::seconds kRestartDeadline{1};
// Limits only the wait for a refused worker to acknowledge the shutdown request; its retirement
// runs to the separate deadline of the refusal.
constexpr std::chrono::seconds kAcknowledgmentWait{2};

bool is_open(const LifecycleState& s) { return std::holds_alternative<PhaseOpen>(s.phase); }
bool is_restarting(const LifecycleState& s) { return std::holds_alternative<PhaseRestarting>(s.phase); }
bool is_shutting_down(const LifecycleState& s) { return std::holds_alternative<PhaseShuttingDown>(s.phase); }
bool is_current(const LifecycleState& s, const SessionToken& token) { return s.session == token; }

// Has a value exactly when the phase is restarting or shutting down, so code that has just tested
// for one of these may dereference the result under the same lock.
std::optional<Clock::time_point> phase_deadline(const LifecycleState& s) {
  if (const auto* r = std::get_if<PhaseRestarting>(&s.phase)) return r->deadline;
  if (const auto* d = std::get_if<PhaseShuttingDown>(&s.phase)) return d->deadline;
  return std::nullopt;
}

/// "worker is restarting" or "worker is shutting down" outside `Open`.
std::optional<std::string_view> phase_refusal(const LifecycleState& s) {
  if (is_restarting(s)) return kRestarting;
  if (is_shutting_down(s)) return kShuttingDown;
  return std::nullopt;
}

/// A start attempt marked interrupted whose record someone still holds.
bool live_interrupted_start(const LifecycleState& s) {
  // The attempt is held weakly, so an interrupted one stops blocking new work as soon as its last
  // holder lets go, even before its entry has been cleared.
  return s.start_attempt && s.start_attempt->interrupted && !s.start_attempt->attempt.expired();
}

/// Runs `decide` on the locked state.
template <class Decide>
auto with_lifecycle(ClientRecord& client, Decide decide) -> std::invoke_result_t<Decide&, LifecycleState&> {
  // The guard outlives the call to `decide`, so the whole decision is atomic. Callers that take
  // something out of the state move it to a variable declared outside the lambda, so that its
  // destructor runs after the unlock.
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kLifecycleLockPoisoned));
  return decide(client.lifecycle);
}

Result<void> refuse(std::string_view text) { return fail(std::string(text)); }

}  // namespace

SessionControlGuard::~SessionControlGuard() {
  // A moved-from guard has a null client and must not release the control its successor now holds.
  if (!client_) return;
  auto guard = client_->lifecycle_mutex.lock();
  // Comparing markers keeps a late guard from clearing control that someone else has since
  // acquired.
  if (!guard.poisoned() && client_->lifecycle.session_control == control_) client_->lifecycle.session_control.reset();
}

Result<SessionToken> current_session_token(ClientRecord& client) {
  return with_lifecycle(client, [](LifecycleState& s) -> Result<SessionToken> {
    if (auto refusal = phase_refusal(s)) return fail(std::string(*refusal));
    if (s.session_control) return fail("session control is in progress");
    return s.session;
  });
}

Result<void> ensure_current_session(ClientRecord& client, const SessionToken& token) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (auto refusal = phase_refusal(s)) return refuse(*refusal);
    if (!is_current(s, token)) return refuse(kStaleSession);
    return {};
  });
}

Result<void> ensure_no_session_control(ClientRecord& client, const SessionToken& token) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (auto refusal = phase_refusal(s)) return refuse(*refusal);
    if (!is_current(s, token)) return refuse(kStaleSession);
    if (s.session_control) return refuse("session control is in progress");
    return {};
  });
}

// Unlike the ensure functions, this reports the session's state as a value, so an error here means
// only that the lock is poisoned. Staleness is tested first: an old token during a restart gives
// Stale, the new one CurrentNotOpen.
Result<Standing> session_standing(ClientRecord& client, const SessionToken& token) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<Standing> {
    if (!is_current(s, token)) return Standing::Stale;
    return is_open(s) ? Standing::Current : Standing::CurrentNotOpen;
  });
}

Result<SessionControlGuard> acquire_session_control(const std::shared_ptr<ClientRecord>& client) {
  return with_lifecycle(*client, [&](LifecycleState& s) -> Result<SessionControlGuard> {
    if (auto refusal = phase_refusal(s)) return fail(std::string(*refusal));
    if (s.session_control) return fail("session control is already in progress");
    // A fresh marker for each acquisition gives this holder an identity of its own. The session
    // token is captured under the same lock, so the guard's control and session belong together.
    s.session_control = std::make_shared<const SessionControlMarker>();
    return SessionControlGuard(client, s.session_control, s.session);
  });
}

Result<void> admit_under_session_control(ClientRecord& client, const SessionControlToken& control,
                                         const SessionToken& session) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (auto refusal = phase_refusal(s)) return refuse(*refusal);
    bool current = is_current(s, session);
    // Both must still match. With the session current but the control replaced, the caller hears
    // that admission changed; an outdated session is reported as stale, whatever the control.
    if (s.session_control != control || !current) {
      return refuse(current ? "session control admission changed" : kStaleSession);
    }
    return {};
  });
}

Result<RestartHandles> request_restart(ClientRecord& client, const SessionControlToken& control) {
  // The evaluation slot is locked before the lifecycle lock and stays locked through the decision,
  // so the evaluation cannot be swapped while the session changes. Keep this order wherever both
  // are needed.
  Result<EvaluationSlot> slot = lock_evaluation(client);
  if (!slot) return std::unexpected(slot.error());
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<RestartHandles> {
    if (is_restarting(s)) return fail("worker is already restarting");
    if (is_shutting_down(s)) return fail(std::string(kShuttingDown));
    // An operation without a worker may be requirement preparation, which is probed through its
    // lock. Only a try-lock is used, since blocking here would stall everyone who needs the
    // lifecycle lock; the permit is dropped at once, being only a test.
    if (!s.worker_handle && s.active_operation) {
      std::shared_lock permit(client.preparation_lock, std::try_to_lock);
      if (!permit.owns_lock()) return fail("requirement preparation is still running");
    }
    if (!s.session_control || s.session_control != control) return fail("session control is in progress");
    // Reserving the evaluation's settlement comes before any lifecycle field is changed, so a
    // failure here leaves the phase and session as they were.
    std::optional<evaluation::EvaluationSettlement> settlement;
    if (ActiveEvaluation taken =
            std::exchange(**slot, std::nullopt)) {
      Result<evaluation::EvaluationSettlement> reserved = evaluation::reserve_for_restart(taken->second);
      if (!reserved) return std::unexpected(reserved.error());
      settlement = std::move(*reserved);
    }
    RestartHandles handles;
    handles.deadline = saturating_deadline(Clock::now(), kRestartDeadline);
    // The worker handle is copied and stays in the state, where a shutdown during the restart can
    // still find it; the operation is moved out, so only the restart holds it from here.
    handles.worker = s.worker_handle;
    handles.operation = std::exchange(s.active_operation, nullptr);
    // The origin must record the old token before the new marker replaces it below. From then on,
    // work holding the old token no longer counts as current.
    s.restart_origin = std::pair{s.session, false};
    s.phase = PhaseRestarting{handles.deadline};
    s.session = std::make_shared<const SessionMarker>();
    // The old attempt's destructor will find a different session and leave the entry of any newer
    // attempt alone.
    s.start_attempt.reset();
    handles.session = s.session;
    handles.settlement = std::move(settlement);
    return handles;
  });
}

Result<void> finish_restart(ClientRecord& client, const SessionToken& token) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (is_shutting_down(s)) return refuse(kShuttingDown);
    // A restart that was superseded or already finished is no error: the call succeeds and changes
    // nothing, so a late caller cannot reopen a newer session.
    if (!is_current(s, token) || is_open(s)) return {};
    s.phase = PhaseOpen{};
    s.restart_origin.reset();
    s.environment_changed = false;
    return {};
  });
}

Result<void> escalate_restart_to_shutdown(ClientRecord& client, Clock::time_point deadline) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (is_open(s)) return refuse("worker restart state changed");
    // If shutdown has already begun, its deadline stands and the call still succeeds.
    if (is_restarting(s)) {
      s.phase = PhaseShuttingDown{deadline};
      s.restart_origin.reset();
    }
    return {};
  });
}

Result<void> expect_restarting(ClientRecord& client) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (is_open(s)) return refuse("worker restart state changed");
    if (is_shutting_down(s)) return refuse(kShuttingDown);
    return {};
  });
}

// Can be called again: the handles are moved out, so a second call gets only what was registered
// since.
Result<std::optional<ShutdownHandles>> begin_shutdown(ClientRecord& client, Clock::time_point deadline) {
  return with_lifecycle(client, [&](LifecycleState& s) -> Result<std::optional<ShutdownHandles>> {
    if (!is_shutting_down(s)) s.phase = PhaseShuttingDown{deadline};
    ShutdownHandles handles{std::exchange(s.worker_handle, std::nullopt), std::exchange(s.active_operation, nullptr)};
    // A start attempt alone still yields handles, both empty, which tells the caller that a start
    // is in progress although there is nothing to stop yet.
    if (!handles.worker && !handles.operation && !s.start_attempt) return std::nullopt;
    return handles;
  });
}

namespace {
// Restarting is deliberately absent from the refusals: the token issued by the restart is current
// already and must be able to resolve and start the replacement worker, while the old token fails
// the first test.
Result<void> resolution_refusal(const LifecycleState& s, const SessionToken& token) {
  if (!is_current(s, token)) return refuse(kStaleSession);
  if (is_shutting_down(s)) return refuse(kShuttingDown);
  if (live_interrupted_start(s)) return refuse(kStartupInterrupted);
  return {};
}
}  // namespace

Result<void> admit_resolution(ClientRecord& client, const SessionToken& token) {
  return with_lifecycle(client, [&](LifecycleState& s) { return resolution_refusal(s, token); });
}

Result<std::shared_ptr<WorkerStartAttempt>> begin_worker_start(const std::shared_ptr<ClientRecord>& client,
                                                               const SessionToken& token) {
  std::shared_ptr<WorkerStartAttempt> fresh;
  Result<std::shared_ptr<WorkerStartAttempt>> result =
      with_lifecycle(*client, [&](LifecycleState& s) -> Result<std::shared_ptr<WorkerStartAttempt>> {
        if (Result<void> refused = resolution_refusal(s, token); !refused) return std::unexpected(refused.error());
        // A null record with no error tells the caller that a worker is already registered.
        if (s.worker_handle) return nullptr;
        if (s.start_attempt) {
          // Joining a live attempt lets concurrent starters share one record; an expired entry is
          // simply replaced below.
          if (std::shared_ptr<WorkerStartAttempt> live = s.start_attempt->attempt.lock()) return live;
        }
        fresh = std::make_shared<WorkerStartAttempt>(client, token);
        // The raw pointer is stored beside the weak one because the destructor must recognise its
        // own entry at a time when the weak pointer can no longer be locked.
        s.start_attempt = LifecycleState::StartEntry{fresh, fresh.get(), false};
        return fresh;
      });
  // A record released on a refusal is destroyed outside the lock it takes.
  fresh.reset();
  return result;
}

Result<bool> interrupt_start_attempt(ClientRecord& client) {
  return with_lifecycle(client, [](LifecycleState& s) -> Result<bool> {
    // Without a live attempt nothing is marked, so the next start is not refused for an
    // interruption that had no target.
    if (!s.start_attempt || s.start_attempt->attempt.expired()) return false;
    s.start_attempt->interrupted = true;
    return true;
  });
}

Result<void> admit_operation(ClientRecord& client, const SessionToken& token, std::shared_ptr<OperationControl> control) {
  std::shared_ptr<OperationControl> released;
  Result<void> decided = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    // Suppose a restart replaces token A with B. While restarting, A is refused as restarting and
    // B is admitted; once open again, A is refused as stale. Shutdown refuses both.
    bool current = is_current(s, token);
    if (is_open(s) && !current) return refuse(kStaleSession);
    if (is_restarting(s) && !current) return refuse(kRestarting);
    if (is_shutting_down(s)) return refuse(kShuttingDown);
    if (live_interrupted_start(s)) return refuse(kStartupInterrupted);
    // The control is copied in, so the parameter stays valid for the check after the lock. A
    // displaced operation is kept in `released` and let go only once the lock is free.
    released = std::exchange(s.active_operation, control);
    return {};
  });
  released.reset();
  // Covers a poisoned lock as well as a refusal. If cancelling fails, that failure is returned in
  // place of the refusal.
  if (!decided && control) {
    if (Result<void> cancelled = control->cancel(); !cancelled) return cancelled;
  }
  return decided;
}

Result<void> clear_active_operation(ClientRecord& client, const SessionToken& token) {
  std::shared_ptr<OperationControl> released;
  Result<void> done = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    // An outdated token clears nothing, so an operation finishing late cannot remove one that
    // belongs to the next session. During shutdown the token no longer matters.
    if (is_shutting_down(s) || is_current(s, token)) released = std::exchange(s.active_operation, nullptr);
    return {};
  });
  released.reset();
  return done;
}

namespace {

/// Shuts a worker the lifecycle refused down by `deadline`; the refusal, or
/// the shutdown's failure.
Result<void> shut_refused_worker(const WorkerShutdownHandle& handle, Error refusal, Clock::time_point deadline) {
  // The request is made first and retirement follows even if it failed; both failures are then
  // combined, and the refusal is returned only if neither step went wrong.
  ShutdownRequestResult requested =
      request_relay_shutdown(handle, deadline, saturating_deadline(Clock::now(), kAcknowledgmentWait));
  Result<void> retired = retire_relay_operation(handle, deadline, false);
  std::optional<std::string> failure =
      combine_errors(requested.state_failure, retired ? std::nullopt : std::optional(retired.error().message()));
  if (failure) return fail(*failure);
  return std::unexpected(std::move(refusal));
}

// Why a worker was turned away, and the time by which it must be gone.
struct Refusal {
  std::string text;
  Clock::time_point deadline;
};

// Installs the handle and drops the start attempt in one locked step, so no one sees the worker
// registered with its start still pending. `decide` runs under the lock and must only inspect; a
// refused worker is shut down after the unlock, as that may take until the deadline.
Result<void> commit(ClientRecord& client, const WorkerShutdownHandle& handle,
                    const std::function<std::optional<Refusal>(LifecycleState&)>& decide) {
  std::optional<Refusal> refused;
  Result<void> locked = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    refused = decide(s);
    if (!refused) {
      s.worker_handle = handle;
      s.start_attempt.reset();
    }
    return {};
  });
  if (!locked) return locked;
  if (!refused) return {};
  return shut_refused_worker(handle, Error(std::move(refused->text)), refused->deadline);
}

}  // namespace

Result<void> commit_readiness(ClientRecord& client, const SessionToken& token, const WorkerShutdownHandle& handle) {
  return commit(client, handle, [&](LifecycleState& s) -> std::optional<Refusal> {
    Clock::time_point now = Clock::now();
    // An ordinary start is refused while restarting even with the current token; only the
    // restart's own commit may install a worker in that phase. The refused worker inherits the
    // phase's deadline, whereas a stale or interrupted one gets none beyond now.
    if (is_restarting(s)) return Refusal{std::string(kRestarting), *phase_deadline(s)};
    if (is_shutting_down(s)) return Refusal{std::string(kShuttingDown), *phase_deadline(s)};
    if (!is_current(s, token)) return Refusal{std::string(kStaleSession), now};
    if (live_interrupted_start(s)) return Refusal{std::string(kStartupInterrupted), now};
    return std::nullopt;
  });
}

// Takes no token, because the restarting phase itself is the condition: an open phase means the
// restart this worker was started for is over.
Result<void> commit_restart_readiness(ClientRecord& client, const WorkerShutdownHandle& handle) {
  return commit(client, handle, [&](LifecycleState& s) -> std::optional<Refusal> {
    Clock::time_point now = Clock::now();
    if (is_open(s)) return Refusal{"worker restart state changed", now};
    if (is_shutting_down(s)) return Refusal{std::string(kShuttingDown), *phase_deadline(s)};
    if (live_interrupted_start(s)) return Refusal{std::string(kStartupInterrupted), now};
    return std::nullopt;
  });
}

Result<void> discard_worker_handle(ClientRecord& client, const SessionToken& token) {
  std::optional<WorkerShutdownHandle> released;
  Result<void> done = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    // Outside an open, current session the handle is left in place, since it may belong to a
    // restart, a shutdown or a newer worker.
    if (is_open(s) && is_current(s, token)) released = std::exchange(s.worker_handle, std::nullopt);
    return {};
  });
  released.reset();
  return done;
}

Result<void> discard_worker_handle_during_restart(ClientRecord& client) {
  std::optional<WorkerShutdownHandle> released;
  Result<void> done = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    if (is_restarting(s)) released = std::exchange(s.worker_handle, std::nullopt);
    return {};
  });
  released.reset();
  return done;
}

Result<std::optional<WorkerOutcome>> retire_failed_worker(ClientRecord& client, WorkerSlot& slot,
                                                          const SessionToken& token) {
  // Decide, and take the worker's handle out so that no restart or shutdown
  // reaches for a worker that is being retired here.
  std::optional<WorkerShutdownHandle> withdrawn;
  bool proceed = false;
  Result<void> decided = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    // Someone else has ended this session and is responsible for the worker, so the caller gets an
    // empty outcome instead of an error.
    if (!is_open(s) || !is_current(s, token)) return {};
    if (slot.running() == nullptr) return refuse("failed worker was not running");
    withdrawn = std::exchange(s.worker_handle, std::nullopt);
    proceed = true;
    return {};
  });
  if (!decided) return std::unexpected(decided.error());
  if (!proceed) return std::optional<WorkerOutcome>{};

  // The pointer checked under the lifecycle lock is still good here because the caller holds the
  // worker lock, which guards the slot.
  RelayWorker& worker = *slot.running();
  std::expected<WorkerOutcome, RetireFailure> retired = retire_worker_io(worker);
  bool state_poisoned;
  {
    auto state = worker.handles.operation_state->mutex.lock();
    state_poisoned = state.poisoned();
  }
  // The handle has to be taken before the slot is set to retired, which destroys the worker that
  // `worker` refers to.
  WorkerShutdownHandle handle = worker.shutdown_handle();
  slot.state = WorkerSlot::Retired{};

  if (retired && !state_poisoned) return std::optional<WorkerOutcome>(std::move(*retired));
  Error failure = retired ? Error(std::string(kOperationStatePoisoned)) : retired.error().error;
  // The process was reaped, so nothing is left to stop: the error is reported and the session
  // stays open for another start. A poisoned operation state rules this out, even after a
  // successful retirement.
  if (!retired && retired.error().reaped && !state_poisoned) return std::unexpected(failure);
  // The worker could not be confirmed gone: the session ends, keeping the
  // handle so the server's shutdown still tries to stop it.
  Result<void> published = with_lifecycle(client, [&](LifecycleState& s) -> Result<void> {
    // A shutdown already in progress keeps its own deadline, and a handle already registered is
    // not overwritten.
    if (!is_shutting_down(s)) s.phase = PhaseShuttingDown{Clock::now()};
    if (!s.worker_handle) s.worker_handle = std::move(handle);
    return {};
  });
  if (!published) failure.additionally(published.error().message());
  return std::unexpected(failure);
}

Result<SlotStop> stop_worker(ClientRecord& client) {
  // The worker lock is held for the whole stop, so no other holder can use or replace the slot
  // meanwhile.
  auto guard = client.worker_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kWorkerLockPoisoned));
  return stop_worker_in_slot(client.worker);
}

}  // namespace tarvick::worker_client::client::lifecycle

namespace tarvick::worker_client::client {

WorkerStartAttempt::~WorkerStartAttempt() {
  auto guard = client->lifecycle_mutex.lock();
  if (guard.poisoned()) return;
  LifecycleState& s = client->lifecycle;
  // Runs when the last holder lets go. Both tests are needed: the session may have been replaced
  // by a restart, or the entry may already describe a newer attempt, which must survive.
  if (s.session == session && s.start_attempt && s.start_attempt->identity == this) s.start_attempt.reset();
}

}  // namespace tarvick::worker_client::client
