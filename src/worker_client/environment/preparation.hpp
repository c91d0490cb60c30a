#pragma once
/// Requirement preparation: the `requirements` of one `send`, merged into
/// the session's sets, resolved on the host for what is new, and either
/// activated in the live worker without losing its state (Python additions
/// first, then a new R library; DuckDB extensions are installed on the host
/// into every activated library before either) or installed as the
/// environment of the next worker start. A failed preparation leaves the
/// session's sets as they were.
///
/// Entry points for the send flow:
/// - requirements alone (path B): run `prepare_requirements_only` on the
///   blocking pool and answer with `requirements_only_reply` of its result;
/// - requirements before a cell (path C) and the cell submission after an
///   interrupt: with the session entered (session-control lock shared, its
///   token), take the preparation lock with `try_begin_preparation`, call
///   `prepare_requirements` with `code_bearing` true, and release the lock
///   before the cell starts (a cell's start shares it): `Prepared` starts
///   the cell, `RestartRequired` answers `kRestartRequiredForCell`, `Reply`
///   and `WorkerExited` are the call's reply, an error is an error reply;
/// - a worker start (before the spawn, with the worker lock held):
///   `prepare_worker_start` (worker_start.hpp).
///
/// Lock order: session-control lock (shared), requirements-preparation lock
/// (exclusive, tried), evaluation lock (only to look), worker environment
/// lock (tried once; otherwise taken after the worker lock, never waited
/// for before it), worker lock, the worker's operation state lock, worker
/// lifecycle lock. The environment lock is released before the hand-off
/// waits for the worker, so the worker's own requests can take it; the
/// worker lock is held until the hand-off ends.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"
#include "output/response.hpp"

namespace tarvick::worker_client::environment::preparation {

/// Nothing was needed, or everything was prepared; a following cell may run.
struct Prepared {};
/// The live worker cannot take the change.
struct RestartRequired {};
/// The call's reply, already built (the cell is not run).
struct Reply {
  output::Response reply;
};
/// The reply of a worker that failed during the preparation and was retired.
struct WorkerExited {
  output::Response reply;
};
using PreparationResult = std::variant<Prepared, RestartRequired, Reply, WorkerExited>;

/// The call's requirements, taken exactly once by the merge.
class RequirementsSlot {
 public:
  explicit RequirementsSlot(requirements::Requirements requirements) : requirements_(std::move(requirements)) {}
  /// "environment requirements were already consumed" the second time.
  Result<requirements::Requirements> take();

 private:
  std::optional<requirements::Requirements> requirements_;
};

/// Holds the requirements-preparation lock exclusively.
using PreparationGuard = std::unique_lock<std::shared_mutex>;
/// Takes the requirements-preparation lock without waiting; refuses with
/// "[requirements not prepared: worker is starting]" while a worker start
/// shares it and "session is preparing requirements" while a preparation
/// holds it.
Result<PreparationGuard> try_begin_preparation(client::ClientRecord& client);

/// Prepares the requirements for the session of `token`. The caller holds
/// the requirements-preparation lock (and the session-control lock shared).
Result<PreparationResult> prepare_requirements(const std::shared_ptr<client::ClientRecord>& client,
                                               RequirementsSlot& slot, const client::SessionToken& token,
                                               bool code_bearing);

/// The whole of a requirements-only `send`: enters the session, takes the
/// preparation lock, prepares, releases in reverse order.
Result<PreparationResult> prepare_requirements_only(const std::shared_ptr<client::ClientRecord>& client,
                                                    requirements::Requirements requirements);

/// The reply of a requirements-only `send`: "[prepared]", "[restart
/// required]", the reply built, or the error as a plain error notice.
output::Response requirements_only_reply(Result<PreparationResult> result);

/// "requirements require session restart; cell was not run".
inline constexpr std::string_view kRestartRequiredForCell = "requirements require session restart; cell was not run";

/// "R preparation cancelled by restart" when an R library was part of the
/// preparation, else "Python preparation cancelled by restart".
std::string cancelled_by_restart(bool r_pending);
/// "{message}; further requirement changes are unavailable until session restart".
std::string restart_required(std::string_view message);

inline constexpr std::string_view kAlreadyEvaluating =
    "worker is already evaluating a cell; poll it before preparing requirements";

}  // namespace tarvick::worker_client::environment::preparation
