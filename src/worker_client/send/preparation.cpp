// The flow's calls into environment preparation, as this build answers them.

#include "worker_client/send/preparation.hpp"

#include "worker_client/output/merge.hpp"
#include "worker_client/send/submission.hpp"

namespace tarvick::worker_client {

namespace {
constexpr std::string_view preparation_unavailable = "requirement preparation is not available in this build yet";
}

Result<void> resolve_environment_for_start(WorkerClient&, const SessionToken&) { return {}; }

Result<PreparationResult> prepare_requirements_only(const std::shared_ptr<WorkerClient>&, const Requirements&) {
  return fail(std::string(preparation_unavailable));
}

Result<PreparationResult> prepare_requirements(const std::shared_ptr<WorkerClient>&, const SessionToken&,
                                               const Requirements&) {
  return fail(std::string(preparation_unavailable));
}

Result<lifecycle::RestartHandles> request_requirements_restart(const std::shared_ptr<WorkerClient>&,
                                                               const lifecycle::SessionControlGuard&,
                                                               const Requirements&) {
  return fail(std::string(preparation_unavailable));
}

void attach_worker_recovery_target(const WorkerClient& client, output::Response& response) {
  output::set_recovery_target(response, client.output);
}

Submission send_with_requirements(const std::shared_ptr<WorkerClient>& client, Cell cell,
                                  const Requirements& requirements, std::optional<std::string> stdin_text,
                                  CallIdentity call) {
  Result<std::shared_lock<std::shared_mutex>> permit = enter_session(*client);
  if (!permit) return SubmissionRefusal{permit.error().message()};
  Result<SessionToken> token = lifecycle::current_session_token(*client);
  if (!token) return SubmissionRefusal{token.error().message()};
  std::variant<std::unique_lock<std::shared_mutex>, std::string> preparation = try_begin_preparation(*client);
  if (auto* refusal = std::get_if<std::string>(&preparation)) return output::error_response(*refusal);
  Result<PreparationResult> prepared = prepare_requirements(client, *token, requirements);
  if (!prepared) return output::error_response(prepared.error().message());
  // The preparation lock goes before the cell starts: the cell's task shares it.
  preparation = std::string();
  if (std::holds_alternative<Prepared>(*prepared)) {
    Result<BegunEvaluation> begun = start_cell(client, *token, std::move(cell), std::move(stdin_text), std::move(call));
    if (!begun) return SubmissionRefusal{begun.error().message()};
    return EvaluationWait{std::move(begun->claim)};
  }
  output::Response reply;
  if (std::holds_alternative<RestartRequired>(*prepared)) {
    reply = output::take_output(*client->output);
    output::push_error_text(reply, "requirements require session restart; cell was not run");
  } else {
    reply = std::move(std::get<output::Response>(*prepared));
  }
  attach_worker_recovery_target(*client, reply);
  return reply;
}

}  // namespace tarvick::worker_client
