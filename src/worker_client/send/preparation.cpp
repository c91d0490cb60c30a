// The flow's calls into environment preparation, as this build answers them.

#include "worker_client/send/preparation.hpp"

#include <fmt/format.h>

#include "worker_client/environment/preparation.hpp"
#include "worker_client/environment/worker_start.hpp"
#include "output/merge.hpp"
#include "worker_client/send/submission.hpp"

namespace tarvick::worker_client::send {

namespace prep = environment::preparation;

// A client without an environment has nothing to prepare, which counts as success. Otherwise the
// session's own environment is passed, not a copy as in request_requirements_restart.
Result<void> resolve_environment_for_start(client::ClientRecord& client, const client::SessionToken& token) {
  if (!client.environment) return {};
  return environment::prepare_worker_start(client, token, *client.environment);
}

output::Response prepare_requirements_only(const std::shared_ptr<client::ClientRecord>& client,
                                           const Requirements& requirements) {
  return prep::requirements_only_reply(prep::prepare_requirements_only(client, requirements));
}

// Runs the preparation for a call that also has a cell and reduces its outcome to what
// send_with_requirements must tell apart: ready, restart needed, or a finished reply. A failure is
// passed on as an error and is none of these three.
Result<PreparationResult> prepare_requirements(const std::shared_ptr<client::ClientRecord>& client,
                                               const client::SessionToken& token, const Requirements& requirements) {
  prep::RequirementsSlot slot(requirements);
  Result<prep::PreparationResult> prepared = prep::prepare_requirements(client, slot, token, /*code_bearing=*/true);
  if (!prepared) return std::unexpected(prepared.error());
  return std::visit(
      [](auto&& result) -> PreparationResult {
        using R = std::remove_cvref_t<decltype(result)>;
        if constexpr (std::is_same_v<R, prep::Prepared>) {
          return Prepared{};
        } else if constexpr (std::is_same_v<R, prep::RestartRequired>) {
          return RestartRequired{};
        } else {
          // The remaining outcome carries its own reply, which can be moved out because the visit
          // is given `prepared` as an rvalue.
          return std::move(result.reply);
        }
      },
      std::move(*prepared));
}

Result<client::lifecycle::RestartHandles> request_requirements_restart(
    const std::shared_ptr<client::ClientRecord>& client, const client::lifecycle::SessionControlGuard& control,
    const Requirements& requirements) {
  // The requirements are merged and resolved while the old worker still
  // runs: a failure leaves it, and its objects, as they were. The resolved
  // environment becomes the session's only once the restart is under way.
  auto guard = client->environment_mutex.lock();
  // The guard lives until the function returns, so the copy, the preparation and the write back
  // happen under one lock. The session is checked after the lock is obtained, since it may have
  // been replaced during the wait.
  if (guard.poisoned()) return fail(std::string(client::kEnvironmentLockPoisoned));
  if (Result<void> current = client::lifecycle::ensure_current_session(*client, control.session()); !current) {
    return std::unexpected(current.error());
  }
  // Preparation gets this copy, so each failure return below leaves the client's environment
  // untouched.
  client::SessionEnvironment resolved = *client->environment;
  if (Result<void> prepared = environment::prepare_worker_start(*client, control.session(), resolved, requirements);
      !prepared) {
    return fail(fmt::format("{}; the worker was not restarted", prepared.error().message()));
  }
  Result<client::lifecycle::RestartHandles> handles = client::lifecycle::request_restart(*client, control.control());
  if (handles) *client->environment = std::move(resolved);
  return handles;
}

void attach_worker_recovery_target(const client::ClientRecord& client, output::Response& response) {
  output::set_recovery_target(response, client.output);
}

// Refusals cover the steps around the preparation, error replies the preparation itself. The cell,
// its stdin and the call identity are moved on only when the outcome is Prepared; otherwise they
// are dropped and the cell does not run.
Submission send_with_requirements(const std::shared_ptr<client::ClientRecord>& client, Cell cell,
                                  const Requirements& requirements, std::optional<std::string> stdin_text,
                                  CallIdentity call) {
  // The permit is a named local so that the shared lock is held through the preparation and the
  // start of the cell.
  Result<std::shared_lock<std::shared_mutex>> permit = enter_session(*client);
  if (!permit) return SubmissionRefusal{permit.error().message()};
  // The same token goes to the preparation and to start_cell, which ties both to the session that
  // was current here.
  Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
  if (!token) return SubmissionRefusal{token.error().message()};
  Result<environment::preparation::PreparationGuard> preparation =
      environment::preparation::try_begin_preparation(*client);
  if (!preparation) return output::error_response(preparation.error().message());
  Result<PreparationResult> prepared = prepare_requirements(client, *token, requirements);
  if (!prepared) return output::error_response(prepared.error().message());
  // The preparation lock goes before the cell starts: the cell's task shares it.
  preparation->unlock();
  if (std::holds_alternative<Prepared>(*prepared)) {
    Result<BegunEvaluation> begun = start_cell(client, *token, std::move(cell), std::move(stdin_text), std::move(call));
    if (!begun) return SubmissionRefusal{begun.error().message()};
    return EvaluationWait{std::move(begun->claim)};
  }
  output::Response reply;
  if (std::holds_alternative<RestartRequired>(*prepared)) {
    // Output the worker has already written is taken first, so the reply shows it ahead of the
    // message that a restart is required.
    reply = output::take_output(*client->output);
    output::push_error_text(reply, environment::preparation::kRestartRequiredForCell);
  } else {
    reply = std::move(std::get<output::Response>(*prepared));
  }
  // Both kinds of reply that reach this point, the restart message and the preparation's own, get
  // the worker's output as their recovery target.
  attach_worker_recovery_target(*client, reply);
  return reply;
}

}  // namespace tarvick::worker_client::send
