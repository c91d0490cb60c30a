#pragma once
/// The session lifecycle: which work may start, whether a result still
/// belongs to the current session, and which worker is the current one.
/// Every operation takes the "worker lifecycle lock" only for its decision;
/// slow steps (shutting a refused worker down, cancelling a refused
/// operation, retiring a failed worker) happen after it is released.

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::client {

/// A worker start in progress, shared by everyone starting the worker at
/// the same time. When the last holder lets go, the lifecycle forgets it.
struct WorkerStartAttempt {
  WorkerStartAttempt(std::shared_ptr<ClientRecord> c, SessionToken s) : client(std::move(c)), session(std::move(s)) {}
  ~WorkerStartAttempt();
  std::shared_ptr<ClientRecord> client;
  SessionToken session;
};
}  // namespace tarvick::worker_client::client

namespace tarvick::worker_client::client::lifecycle {

/// Held by a restart or interrupt with session control; released when it
/// goes, clearing the lifecycle's control if it is still this one.
class SessionControlGuard {
 public:
  SessionControlGuard(std::shared_ptr<ClientRecord> client, SessionControlToken control, SessionToken session)
      : client_(std::move(client)), control_(std::move(control)), session_(std::move(session)) {}
  SessionControlGuard(SessionControlGuard&&) noexcept = default;
  SessionControlGuard& operator=(SessionControlGuard&&) = delete;
  ~SessionControlGuard();

  const SessionControlToken& control() const { return control_; }
  const SessionToken& session() const { return session_; }

 private:
  std::shared_ptr<ClientRecord> client_;
  SessionControlToken control_;
  SessionToken session_;
};

Result<SessionToken> current_session_token(ClientRecord& client);
Result<void> ensure_current_session(ClientRecord& client, const SessionToken& token);
Result<void> ensure_no_session_control(ClientRecord& client, const SessionToken& token);

enum class Standing { Current = 0, CurrentNotOpen = 1, Stale = 2 };
Result<Standing> session_standing(ClientRecord& client, const SessionToken& token);

Result<SessionControlGuard> acquire_session_control(const std::shared_ptr<ClientRecord>& client);
Result<void> admit_under_session_control(ClientRecord& client, const SessionControlToken& control,
                                         const SessionToken& session);

/// What a restart takes over from the session it ends.
struct RestartHandles {
  std::optional<WorkerShutdownHandle> worker;
  std::shared_ptr<OperationControl> operation;
  Clock::time_point deadline;
  SessionToken session;
  std::optional<evaluation::EvaluationSettlement> settlement;
};
Result<RestartHandles> request_restart(ClientRecord& client, const SessionControlToken& control);
Result<void> finish_restart(ClientRecord& client, const SessionToken& token);
Result<void> escalate_restart_to_shutdown(ClientRecord& client, Clock::time_point deadline);
Result<void> expect_restarting(ClientRecord& client);

/// What the server's shutdown must stop; nothing when there is nothing.
struct ShutdownHandles {
  std::optional<WorkerShutdownHandle> worker;
  std::shared_ptr<OperationControl> operation;
};
/// Moves to shutting down (a second call keeps the first deadline).
Result<std::optional<ShutdownHandles>> begin_shutdown(ClientRecord& client, Clock::time_point deadline);

Result<void> admit_resolution(ClientRecord& client, const SessionToken& token);

/// Nothing when a worker already runs.
Result<std::shared_ptr<WorkerStartAttempt>> begin_worker_start(const std::shared_ptr<ClientRecord>& client,
                                                               const SessionToken& token);
/// Marks a live start attempt interrupted; whether there was one.
Result<bool> interrupt_start_attempt(ClientRecord& client);

/// Registers the operation in flight; a refused one is cancelled.
Result<void> admit_operation(ClientRecord& client, const SessionToken& token, std::shared_ptr<OperationControl> control);
Result<void> clear_active_operation(ClientRecord& client, const SessionToken& token);

/// Installs a freshly started worker; a refused one is shut down by the
/// lifecycle's deadline (now for a stale session or an interrupted start).
Result<void> commit_readiness(ClientRecord& client, const SessionToken& token, const WorkerShutdownHandle& handle);
Result<void> commit_restart_readiness(ClientRecord& client, const WorkerShutdownHandle& handle);
Result<void> discard_worker_handle(ClientRecord& client, const SessionToken& token);
Result<void> discard_worker_handle_during_restart(ClientRecord& client);

/// Retires a worker that a cell or poll found broken. The lifecycle lock is
/// held only to decide and to publish: the retirement itself (up to the
/// launcher's grace and a forced termination) runs outside it, with the
/// worker marked retiring, so admissions and shutdown are never stalled.
/// The caller holds the "worker lock". An exit outcome when one is final.
Result<std::optional<WorkerOutcome>> retire_failed_worker(ClientRecord& client, WorkerSlot& slot,
                                                          const SessionToken& token);

/// Stops the worker in the slot under the "worker lock".
Result<SlotStop> stop_worker(ClientRecord& client);

}  // namespace tarvick::worker_client::client::lifecycle
