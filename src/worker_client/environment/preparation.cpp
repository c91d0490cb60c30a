// Requirement preparation for one `send`.

#include "worker_client/environment/preparation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "worker_client/client/lifecycle.hpp"
#include "worker_client/client/operation_state.hpp"
#include "worker_client/environment/admission.hpp"
#include "worker_client/environment/resolution.hpp"
#include "worker_client/environment/services.hpp"
#include "output/merge.hpp"
#include "output/notices.hpp"
#include "output/worker_output.hpp"

namespace tarvick::worker_client::environment::preparation {

namespace {

namespace mp = python_records;
using requirements::MergedRequirements;

/// How one preparation ends; built by the two failure rules.
struct Ending {
  Result<PreparationResult> value;
};

/// A resolver or a reservation failed: a standalone preparation returns the
/// message; a call with a cell answers it with the output produced while
/// idle, as long as its session is still current.
Result<PreparationResult> failure_rule(client::ClientRecord& client, const client::SessionToken& token,
                                       const std::string& message, bool code_bearing) {
  // With no cell to answer, the message travels as an error. The code-bearing path below instead
  // returns a successful result holding a Reply, so callers cannot take a success value to mean
  // that the environment was prepared.
  if (!code_bearing) return fail(message);
  Result<client::lifecycle::Standing> standing = client::lifecycle::session_standing(client, token);
  if (!standing) return std::unexpected(standing.error());
  if (*standing != client::lifecycle::Standing::Current) return fail(message);
  output::Response idle = output::flush_and_take_output(*client.output);
  output::merge_idle_output(idle, output::new_error_response(message));
  return PreparationResult{Reply{std::move(idle)}};
}

/// A worker lost during a preparation: its state went with it, and the
/// notices are shown even where the client expected the exit.
output::WorkerExitReport lost_worker_report(std::string message, const std::optional<client::WorkerOutcome>& outcome) {
  output::WorkerExitReport report = client::exit_report(std::move(message), outcome);
  report.state_lost = true;
  report.force_notices = true;
  return report;
}

/// The worker (or its relay) failed, or refused the reservation, while the
/// session was being prepared. The caller holds the worker lock.
Result<PreparationResult> worker_failure_rule(client::ClientRecord& client, const client::SessionToken& token,
                                              const std::string& message, bool worker_failed, bool r_pending) {
  Result<client::lifecycle::Standing> standing = client::lifecycle::session_standing(client, token);
  if (!standing) return std::unexpected(standing.error());
  // Standing decides whose story is told. A stale token gets the bare message, a session that is
  // current but no longer open gets the cancellation text chosen by `r_pending`, and only a
  // current session goes on to have its output taken or its worker retired.
  switch (*standing) {
    case client::lifecycle::Standing::Stale:
      return fail(message);
    case client::lifecycle::Standing::CurrentNotOpen:
      return fail(cancelled_by_restart(r_pending));
    case client::lifecycle::Standing::Current:
      break;
  }
  // A refusal leaves the worker running, so the reply is just its pending output with the error on
  // a new line. Everything after this branch treats the worker as lost.
  if (!worker_failed) {
    output::Response reply = output::take_output(*client.output);
    output::merge_on_new_line(reply, output::new_error_response(message));
    return PreparationResult{Reply{std::move(reply)}};
  }
  Result<std::optional<client::WorkerOutcome>> retired =
      client::lifecycle::retire_failed_worker(client, client.worker, token);
  // If stopping the worker fails as well, there is no outcome to report, so the stop failure is
  // appended to the original message and the exit notice is built without one.
  if (!retired) {
    output::WorkerExitReport report =
        lost_worker_report(client::append_stop_failure(Error(message), retired.error()).message(), std::nullopt);
    return PreparationResult{WorkerExited{output::settle_with_exit_notice(client.output, {}, report)}};
  }
  // An empty optional means no worker was retired by this call, so there is no exit to describe
  // and the plain message is returned.
  if (!*retired) return fail(message);
  return PreparationResult{
      WorkerExited{output::settle_with_exit_notice(client.output, {}, lost_worker_report(message, **retired))}};
}

/// Releases a preparation reservation that no preparation operation took.
struct ReservationRelease {
  // Null means there is nothing to release. Clearing this field is how an owner hands the
  // reservation on without the destructor giving it back.
  std::shared_ptr<client::WorkerOperationState> state;
  ~ReservationRelease() {
    if (state) client::release_preparation_reservation(*state);
  }
};

/// What the hand-off needs.
struct HandOff {
  // Set only when the merged R requirements changed; its presence is what makes the R step run.
  std::optional<client::ManagedR> new_r;
  // The additions are what the running worker is asked to prepare, while `python` below is the
  // manifest recorded once it has succeeded. `prepare_requirements` fills the additions only when
  // the manifest exists, which the Python hook relies on when it dereferences it.
  std::vector<std::string> python_additions;
  std::optional<mp::PythonRequirementManifest> python;
  // The full set to record, not a difference: committing replaces the previous set.
  std::vector<std::string> duckdb;
};

/// Records the new R environment (if any) and the DuckDB set, unless a
/// restart began meanwhile.
Result<void> commit_prepared_environment(client::ClientRecord& client, const client::SessionToken& token,
                                         const HandOff& change) {
  // Environment first, then lifecycle. `prepare_requirements` nests the two locks in the same
  // order, and reversing it here could deadlock. Holding both keeps the phase and token from
  // changing between the checks and the writes.
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
  auto lifecycle_guard = client.lifecycle_mutex.lock();
  if (lifecycle_guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
  const client::LifecycleState& s = client.lifecycle;
  // A restart counts as success with nothing recorded, unlike a shutdown or a changed token, which
  // are errors.
  if (std::holds_alternative<client::PhaseRestarting>(s.phase)) return {};
  if (std::holds_alternative<client::PhaseShuttingDown>(s.phase)) return fail("worker is shutting down");
  if (s.session != token) return fail("session restarted before the operation began");
  if (change.new_r) record_activated_r_environment(*client.environment, *change.new_r);
  client.environment->duckdb = std::set<std::string>(change.duckdb.begin(), change.duckdb.end());
  return {};
}

/// Whether a restart is under way.
Result<bool> restarting(client::ClientRecord& client) {
  // The answer is only a snapshot, since the lock is dropped on return.
  // `commit_prepared_environment` therefore tests the phase again under its own lock.
  auto guard = client.lifecycle_mutex.lock();
  if (guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
  return std::holds_alternative<client::PhaseRestarting>(client.lifecycle.phase);
}

/// Sends the Python additions, then the new R library, to the running
/// worker; the worker lock is held, the environment lock is not.
Result<PreparationResult> activate_in_worker(client::ClientRecord& client, const client::SessionToken& token,
                                             HandOff change, bool code_bearing) {
  // The environment lock was given up before this call, so the session is checked again before the
  // worker is asked for anything.
  if (Result<void> current = client::lifecycle::ensure_current_session(client, token); !current) {
    return std::unexpected(current.error());
  }
  client::RelayWorker* worker = client.worker.running();
  if (worker == nullptr) return fail("worker state changed during requirement preparation");
  client::WorkerHandles handles = worker->handles;
  bool r_pending = change.new_r.has_value();
  // A Python step that keeps the reservation for the R step leaves it set
  // when it fails; nobody else can reserve while the worker lock is held.
  ReservationRelease reservation{handles.operation_state};

  if (!change.python_additions.empty()) {
    std::optional<std::string> refused;
    // The hook captures locals by reference, so it must not be called after
    // `prepare_python_in_worker` returns. It also locks the environment mutex itself, which is why
    // the caller must not be holding it here.
    client::PythonPreparationHook hook = [&](std::optional<std::string> failure,
                                             std::optional<client::PendingPythonActivation>) -> Result<void> {
      Result<bool> restart = restarting(client);
      if (!restart) return std::unexpected(restart.error());
      // A restart is tested before the reported failure, so it wins when both happened. `refused`
      // then stays empty and the cancellation text is passed on as a plain error.
      if (*restart) return fail(cancelled_by_restart(r_pending));
      if (failure) {
        // Remembering the text separates a refusal by the worker from the hook's own errors, such
        // as a poisoned lock. Both come back through the inner result, but only a refusal is
        // answered together with the pending output.
        refused = *failure;
        return fail(*failure);
      }
      auto guard = client.environment_mutex.lock();
      if (guard.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
      if (!client.environment) return fail("managed Python requirements are unavailable");
      if (auto available = requirements::managed_python_for_worker(*client.environment); !available) {
        return fail(available.error());
      }
      // `std::get` throws if the variant holds another alternative, so the availability check
      // above has to come first. The manifest is recorded even when an R step follows, and a later
      // R failure does not take it back.
      std::get<requirements::PythonResolved>(client.environment->python).python.requirements = *change.python;
      // With an R step still to come, the DuckDB set is left to `commit_prepared_environment`, so
      // it is recorded only once the R library is active as well. Without one, this is the last
      // step and records it here.
      if (!r_pending) {
        auto lifecycle_guard = client.lifecycle_mutex.lock();
        if (lifecycle_guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
        client.environment->duckdb = std::set<std::string>(change.duckdb.begin(), change.duckdb.end());
      }
      return {};
    };
    Result<Result<void>> prepared =
        client::prepare_python_in_worker(handles, change.python_additions, r_pending, std::move(hook));
    // Two layers of result: an outer error means the worker or its relay failed and the worker
    // must be retired, while an inner error comes from the hook and leaves the worker in place.
    if (!prepared) return worker_failure_rule(client, token, prepared.error().message(), true, r_pending);
    if (!*prepared) {
      if (refused) return worker_failure_rule(client, token, *refused, false, r_pending);
      return std::unexpected(prepared->error());
    }
    if (!r_pending) return PreparationResult{Prepared{}};
  }

  if (r_pending) {
    std::optional<std::string> refused;
    client::RPreparationHook hook = [&](std::optional<std::string> failure) -> Result<void> {
      Result<bool> restart = restarting(client);
      if (!restart) return std::unexpected(restart.error());
      if (*restart) return fail(cancelled_by_restart(true));
      if (failure) {
        // The mark makes later calls of `admit_change` return true for this session, so further
        // changes are answered with a required restart. If the session is no longer open nothing
        // is marked, but the failure is still reported.
        Result<bool> marked = while_current(
            client, token, [](client::LifecycleState& lifecycle) { lifecycle.environment_changed = true; });
        if (!marked) return std::unexpected(marked.error());
        refused = restart_required(*failure);
        return fail(*refused);
      }
      // Reached only when the worker reported no failure, so the environment never names an R
      // library that the worker did not activate.
      return commit_prepared_environment(client, token, change);
    };
    Result<Result<void>> prepared = client::prepare_r_in_worker(handles, change.new_r->library, std::move(hook));
    if (!prepared) return worker_failure_rule(client, token, prepared.error().message(), true, true);
    if (!*prepared) {
      if (refused) return worker_failure_rule(client, token, *refused, false, true);
      return std::unexpected(prepared->error());
    }
    return PreparationResult{Prepared{}};
  }

  if (Result<void> committed = commit_prepared_environment(client, token, change); !committed) {
    return std::unexpected(committed.error());
  }
  (void)code_bearing;
  return PreparationResult{Prepared{}};
}

/// Merges the requirements under the held environment lock.
Result<std::optional<MergedRequirements>> merge_locked(client::ClientRecord& client, RequirementsSlot& slot,
                                                       const client::SessionToken& token) {
  // The token is checked before the slot is emptied, so a stale call leaves the requirements
  // unconsumed. Past `take`, they are gone whether or not the merge succeeds.
  if (Result<void> current = client::lifecycle::ensure_current_session(client, token); !current) {
    return std::unexpected(current.error());
  }
  Result<requirements::Requirements> taken = slot.take();
  if (!taken) return std::unexpected(taken.error());
  auto merged = requirements::merge_session_requirements(*client.environment, std::move(*taken));
  if (!merged) return fail(merged.error());
  // An empty optional means the session already has everything asked for. Callers turn it into
  // Prepared without resolving anything.
  if (merged->unchanged()) return std::optional<MergedRequirements>{};
  return std::optional<MergedRequirements>(std::move(*merged));
}

Result<PreparationResult> prepare_during_evaluation(client::ClientRecord& client, RequirementsSlot& slot,
                                                    const client::SessionToken& token, bool code_bearing) {
  // Tried, not waited for: while a cell is running, a busy environment lock is answered at once
  // with the same text as a real conflict.
  PoisonableMutex::Guard environment(client.environment_mutex, std::try_to_lock);
  if (!environment.owns_lock()) return fail(std::string(kAlreadyEvaluating));
  if (environment.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
  Result<std::optional<MergedRequirements>> merged = merge_locked(client, slot, token);
  if (!merged) return std::unexpected(merged.error());
  // Asking for what is already present succeeds even during an evaluation. Only a real change is
  // turned away, with RestartRequired for a standalone call on a marked session and the evaluating
  // text otherwise.
  if (!*merged) return PreparationResult{Prepared{}};
  if (code_bearing) return fail(std::string(kAlreadyEvaluating));
  Result<bool> restart_marked = admit_change(client, token);
  if (!restart_marked) return std::unexpected(restart_marked.error());
  if (*restart_marked) return PreparationResult{RestartRequired{}};
  return fail(std::string(kAlreadyEvaluating));
}

}  // namespace

Result<requirements::Requirements> RequirementsSlot::take() {
  if (!requirements_) return fail("environment requirements were already consumed");
  requirements::Requirements taken = std::move(*requirements_);
  // Moving out of an optional leaves it engaged, so without this reset a second `take` would hand
  // back moved-from requirements instead of failing.
  requirements_.reset();
  return taken;
}

std::string cancelled_by_restart(bool r_pending) {
  return r_pending ? "R preparation cancelled by restart" : "Python preparation cancelled by restart";
}

std::string restart_required(std::string_view message) {
  return fmt::format("{}; further requirement changes are unavailable until session restart", message);
}

Result<PreparationGuard> try_begin_preparation(client::ClientRecord& client) {
  // The returned guard owns the exclusive lock, so the caller must keep it alive for the whole
  // preparation.
  PreparationGuard guard(client.preparation_lock, std::try_to_lock);
  if (guard.owns_lock()) return guard;
  // Tell a worker start (which shares the lock) from another preparation.
  std::shared_lock shared(client.preparation_lock, std::try_to_lock);
  // A shared lock can be had beside a worker start's shared lock but not beside another
  // preparation's exclusive one. Success here therefore points to a start, and failure to a
  // preparation. `prepare_requirements_only` compares this exact text, so the two must change
  // together.
  if (shared.owns_lock()) return fail("[requirements not prepared: worker is starting]");
  return fail("session is preparing requirements");
}

Result<PreparationResult> prepare_requirements(const std::shared_ptr<client::ClientRecord>& shared_client,
                                               RequirementsSlot& slot, const client::SessionToken& token,
                                               bool code_bearing) {
  client::ClientRecord& client = *shared_client;
  if (!client.environment_present) return fail("managed requirements are unavailable");
  bool evaluating;
  {
    Result<client::EvaluationSlot> evaluation = client::lock_evaluation(client);
    if (!evaluation) return std::unexpected(evaluation.error());
    // Only the fact is kept; the evaluation lock is released at the end of this block, before the
    // environment and worker locks are tried.
    evaluating = (*evaluation)->has_value();
  }
  if (evaluating) return prepare_during_evaluation(client, slot, token, code_bearing);

  // The environment lock is tried once before the worker lock; taken after
  // it otherwise, never waited for before it.
  std::optional<PoisonableMutex::Guard> environment;
  environment.emplace(client.environment_mutex, std::try_to_lock);
  std::optional<MergedRequirements> merged;
  if (environment->owns_lock()) {
    if (environment->poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
    Result<std::optional<MergedRequirements>> done = merge_locked(client, slot, token);
    if (!done) return std::unexpected(done.error());
    // Unchanged requirements finish here without touching the worker lock or making a reservation.
    if (!*done) return PreparationResult{Prepared{}};
    merged = std::move(**done);
  } else {
    environment.reset();
  }

  auto worker_guard = client.worker_mutex.lock();
  if (worker_guard.poisoned()) return fail(std::string(client::kWorkerLockPoisoned));
  // Declared after the worker guard so that it is destroyed first: the reservation is given back
  // while the worker lock is still held.
  ReservationRelease reservation;
  if (client::RelayWorker* running = client.worker.running()) {
    auto reserved = client::reserve_environment_preparation(*running->handles.operation_state);
    if (!reserved) {
      environment.reset();
      // When the environment lock was busy nothing has been merged yet, so `r_pending` is false
      // and a cancellation would be worded as a Python one.
      return worker_failure_rule(client, token, reserved.error().message(), true, merged && merged->r_changed);
    }
    if (auto* refused = std::get_if<client::PreparationNotPrepared>(&*reserved)) {
      environment.reset();
      return failure_rule(client, token, refused->notice, code_bearing);
    }
    // Set only once the reservation has succeeded, so the refusals above never release one that
    // was not taken.
    reservation.state = running->handles.operation_state;
  }
  if (!merged) {
    environment.emplace(client.environment_mutex);
    if (environment->poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
    Result<std::optional<MergedRequirements>> done = merge_locked(client, slot, token);
    if (!done) return std::unexpected(done.error());
    if (!*done) return PreparationResult{Prepared{}};
    merged = std::move(**done);
  }
  Result<bool> restart_marked = admit_change(client, token);
  if (!restart_marked) return std::unexpected(restart_marked.error());
  // Checked after the merge, so a session marked by an earlier R failure still answers Prepared to
  // requirements it already meets.
  if (*restart_marked) return PreparationResult{RestartRequired{}};

  bool retired = std::holds_alternative<client::WorkerSlot::Retired>(client.worker.state);
  // A standalone call does not prepare for a retired worker. A call with a cell goes on and
  // resolves a whole environment below.
  if (retired && !code_bearing) return PreparationResult{RestartRequired{}};

  if (client.worker.running() != nullptr) {
    client::SessionEnvironment& state = *client.environment;
    HandOff change;
    if (merged->r_changed) {
      resolution::Resolution<client::ManagedR> resolved =
          resolution::resolve_managed_r(client, token, state, merged->r);
      if (!resolved) return failure_rule(client, token, resolved.error().message, code_bearing);
      change.new_r = std::move(*resolved);
    }
    if (!merged->duckdb.empty() && (merged->duckdb_changed || change.new_r)) {
      std::vector<client::ManagedR> libraries;
      // A changed DuckDB set has to reach every activated library, while an unchanged one is
      // needed only in a new library. With A activated and B new, a changed set goes to A and B
      // and an unchanged one to B alone. If the new library is A again, it is not listed twice.
      if (merged->duckdb_changed) libraries = state.activated_r;
      if (change.new_r && std::none_of(libraries.begin(), libraries.end(), [&](const client::ManagedR& known) {
            return known.library == change.new_r->library;
          })) {
        libraries.push_back(*change.new_r);
      }
      resolution::Resolution<void> installed =
          resolution::prepare_duckdb_extensions(client, token, state, libraries, merged->duckdb);
      if (!installed) return failure_rule(client, token, installed.error().message, code_bearing);
    }
    if (merged->python) change.python_additions = merged->python_additions;
    change.python = merged->python;
    change.duckdb = merged->duckdb;
    // Nothing has to be sent to the worker, so at most the DuckDB set is recorded, and the
    // reservation is released on return.
    if (change.python_additions.empty() && !change.new_r) {
      if (merged->duckdb_changed) {
        Result<bool> committed = while_current(client, token, [&](client::LifecycleState&) {
          state.duckdb = std::set<std::string>(merged->duckdb.begin(), merged->duckdb.end());
        });
        if (!committed) return std::unexpected(committed.error());
        if (!*committed) {
          // `while_current` says only that it did not commit. This second look supplies the
          // reason, with a fixed text in case the session now passes the check.
          Result<void> current = client::lifecycle::ensure_current_session(client, token);
          return fail(current ? std::string("session restarted before the operation began") : current.error().message());
        }
      }
      return PreparationResult{Prepared{}};
    }
    // The activation hooks lock the environment mutex themselves, so holding it across the call
    // would block them. `merged` and `change` are separate objects and stay usable without the
    // lock.
    environment.reset();
    // The preparation operations take the reservation over from here.
    reservation.state.reset();
    return activate_in_worker(client, token, std::move(change), code_bearing);
  }

  // With no running worker there is nothing to activate, so a complete environment is resolved and
  // swapped in as a whole.
  resolution::Resolution<client::SessionEnvironment> resolved =
      resolution::resolve_worker_environment(client, token, *client.environment, *merged);
  if (!resolved) return failure_rule(client, token, resolved.error().message, code_bearing);
  std::optional<std::string> refusal;
  {
    // Resolving ran without the lifecycle lock, so the phase and token are tested again, and the
    // swap happens under that same lock. A refusal leaves both the active operation and the old
    // environment as they were.
    auto guard = client.lifecycle_mutex.lock();
    if (guard.poisoned()) return fail(std::string(client::kLifecycleLockPoisoned));
    client::LifecycleState& s = client.lifecycle;
    if (std::holds_alternative<client::PhaseRestarting>(s.phase)) {
      refusal = "worker is restarting";
    } else if (std::holds_alternative<client::PhaseShuttingDown>(s.phase)) {
      refusal = "worker is shutting down";
    } else if (s.session != token) {
      refusal = "session restarted before the operation began";
    } else {
      s.active_operation.reset();
      *client.environment = std::move(*resolved);
    }
  }
  if (refusal) return fail(*refusal);
  return PreparationResult{Prepared{}};
}

Result<PreparationResult> prepare_requirements_only(const std::shared_ptr<client::ClientRecord>& client,
                                                    requirements::Requirements requirements) {
  // Held until return, so session control that needs the lock exclusively cannot begin during the
  // preparation. If it is already under way, the call fails at once instead of waiting.
  std::shared_lock session(client->session_control_lock, std::try_to_lock);
  if (!session.owns_lock()) return fail("session control is in progress");
  // Read once and passed down, so every later check compares against the session that was current
  // at this point.
  Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
  if (!token) return std::unexpected(token.error());
  Result<PreparationGuard> preparation = try_begin_preparation(*client);
  if (!preparation) {
    // A worker start is not a failure: the notice says nothing was done.
    if (preparation.error().message() == "[requirements not prepared: worker is starting]") {
      output::Response reply;
      output::append_control_notice(reply.preview, preparation.error().message());
      return PreparationResult{Reply{std::move(reply)}};
    }
    return std::unexpected(preparation.error());
  }
  RequirementsSlot slot(std::move(requirements));
  // Passing false marks a call without a cell: resolver failures come back as errors, and a
  // retired worker gives RestartRequired.
  return prepare_requirements(client, slot, *token, false);
}

output::Response requirements_only_reply(Result<PreparationResult> result) {
  if (!result) return output::error_response(result.error().message());
  return std::visit(
      [](auto&& outcome) -> output::Response {
        using O = std::decay_t<decltype(outcome)>;
        // Prepared also stands for requirements that were already met, so a request that changed
        // nothing gets the same notice.
        if constexpr (std::is_same_v<O, Prepared>) {
          output::Response reply;
          output::push_bracketed_notice(reply, "prepared");
          return reply;
        } else if constexpr (std::is_same_v<O, RestartRequired>) {
          output::Response reply;
          output::push_bracketed_notice(reply, "restart required");
          return reply;
        } else {
          // Handles the remaining alternatives, a plain reply and a worker exit, through their
          // common `reply` member. A new alternative without that member would not compile here.
          return std::move(outcome.reply);
        }
      },
      std::move(*result));
}

}  // namespace tarvick::worker_client::environment::preparation
