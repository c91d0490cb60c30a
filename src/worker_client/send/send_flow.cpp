// The `send` flow.

#include "worker_client/send/send_flow.hpp"

#include <fmt/format.h>

#include <atomic>

#include "common/blocking_pool.hpp"
#include "worker_client/evaluation/reply_settlement.hpp"
#include "reply/reply_status.hpp"
#include "worker_client/send/arguments.hpp"
#include "worker_client/send/finish_reply.hpp"
#include "worker_client/send/preparation.hpp"
#include "worker_client/send/session_control.hpp"
#include "worker_client/send/submission.hpp"
#include "worker_client/send/worker_start.hpp"

namespace tarvick::worker_client::send {

namespace {

using Kind = evaluation::PollOutcome::Kind;

/// What a poll found, as the code of the status it ends with: a reply that
/// came back, or one a settlement left, already says what it needs.
reply::OutcomeCode outcome_code(Kind kind) {
  // No default case: a kind added later without a case here would drop through to the last return
  // and be answered as PlainAfterSettlement.
  switch (kind) {
    case Kind::Running: return reply::OutcomeCode::Running;
    case Kind::WaitingForStdin: return reply::OutcomeCode::WaitingForStdin;
    case Kind::Done: return reply::OutcomeCode::Done;
    case Kind::WorkerStarting: return reply::OutcomeCode::WorkerStarting;
    case Kind::Replaced: return reply::OutcomeCode::IdleAlone;
    case Kind::Reclaimed:
    case Kind::RestartReply:
    case Kind::Cancelled:
    case Kind::Wait:
    case Kind::WaitAtMost: break;
  }
  return reply::OutcomeCode::PlainAfterSettlement;
}

/// A refusal on the plain path: the bracketed message as a worker-exit
/// notice, without exit status.
output::Response plain_refusal(const Error& error) {
  output::Response reply;
  output::push_exit_notice(reply, client::exit_report(error.message(), std::nullopt));
  return reply;
}

/// Runs a blocking step whose abnormal end is answered as "{what}: {}".
template <class Body>
auto guarded(std::string_view what, Body body) -> std::expected<std::invoke_result_t<Body&>, std::string> {
  // Only an exception becomes the outer error. A failure the body returns as a value passes
  // through as a success of this step, so a caller whose body returns an expected or a refusal has
  // two layers to check.
  try {
    return body();
  } catch (...) {
    return std::unexpected(fmt::format("{}: {}", what, detail::describe_current_exception()));
  }
}

/// A `send`'s side of its wait: its client's cancellation, and the poll
/// claim it waits with. The claim is kept until the `send` ends, after its
/// reply was handed to the transport: a poll its client sends after
/// cancelling it then finds that reply where its fate put it.
class Waiting {
 public:
  // The flag is registered before any claim exists, so a cancellation that arrives during
  // submission is already recorded for the claim that carries it. The callback shares ownership of
  // the flag and may therefore fire after this object is gone. With an empty watch nothing here
  // ever raises the flag.
  explicit Waiting(const server::SendCall& call) : on_cancel_(call.on_cancel) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = flag;
    if (on_cancel_) on_cancel_([flag] { flag->store(true); });
  }

  /// Raised when the client cancels the call; every claim the call takes
  /// carries it.
  const evaluation::CancelFlag& cancelled() const { return cancelled_; }

  /// Waits with `claim` at most `timeout`; a cancellation ends the wait.
  Result<evaluation::PollOutcome> wait(evaluation::PollGuard claim, std::chrono::nanoseconds timeout) {
    // The claim moves into the member first because the wait borrows it and it has to outlive the
    // wait. Each path waits at most once, so no earlier claim is dropped here.
    claim_.emplace(std::move(claim));
    if (on_cancel_) {
      // A weak pointer, so that a registered callback does not keep a finished evaluation alive.
      // The callback only wakes the waiters; that the call was cancelled is told by the flag the
      // claim carries.
      on_cancel_([weak = std::weak_ptr<evaluation::Evaluation>(claim_->evaluation())] {
        if (std::shared_ptr<evaluation::Evaluation> waited = weak.lock()) waited->changed.notify_all();
      });
    }
    return evaluation::wait_for_progress(*claim_, timeout);
  }

 private:
  server::CancelWatch on_cancel_;
  evaluation::CancelFlag cancelled_;
  std::optional<evaluation::PollGuard> claim_;
};

// Takes the claim over for good: it ends up in `waiting`, not in this function, and so is still
// held once the reply has been built.
output::Response wait_reply(Waiting& waiting, evaluation::PollGuard claim, std::chrono::nanoseconds timeout) {
  return reply_of_wait(waiting.wait(std::move(claim), timeout));
}

/// The reply of a submission: a refusal as an error, a reply as it is, an
/// evaluation waited for.
output::Response reply_of(Waiting& waiting, Submission submission, std::chrono::nanoseconds timeout) {
  if (auto* refused = std::get_if<SubmissionRefusal>(&submission)) {
    // The refusal itself chooses between the two error forms; a restart that installs requirements
    // and runs no cell, for example, sets `plain`.
    return refused->plain ? output::error_response(refused->text) : output::new_error_response(refused->text);
  }
  if (auto* reply = std::get_if<output::Response>(&submission)) return std::move(*reply);
  EvaluationWait& wait = std::get<EvaluationWait>(submission);
  if (wait.interrupted_still_active) {
    // The cell will not run, so the caller's timeout is not spent on the evaluation in its way: a
    // zero wait takes its present state and claims it for the reply. If even that wait fails, its
    // error is the whole reply.
    Result<evaluation::PollOutcome> outcome = waiting.wait(std::move(wait.claim), std::chrono::nanoseconds::zero());
    if (!outcome) return output::new_error_response(outcome.error().message());
    return reply_interrupted_still_active(std::move(*outcome));
  }
  return wait_reply(waiting, std::move(wait.claim), timeout);
}

// Hands on the very flag that `waiting` raises, so that a claim taken deep inside a submission
// sees this call's cancellation.
CallIdentity call_identity(const server::SendCall& call, const Waiting& waiting) {
  return CallIdentity{call.recorder, call.recorded_call.id(), waiting.cancelled()};
}

// `control` is dereferenced unchecked, so this may only be reached when it is set. Cell, stdin and
// requirements are moved out of the call; afterwards the arguments are spent, and the caller reads
// only the recording and delivery parts of it.
output::Response control_path(const std::shared_ptr<client::ClientRecord>& client, server::SendCall& call,
                              Waiting& waiting, std::chrono::nanoseconds timeout) {
  server::SendArguments& a = call.arguments;
  SessionControlRequest request;
  request.restart = *a.control == server::SendControl::Restart;
  request.cell = take_cell(a);
  request.stdin_text = std::move(a.stdin_text);
  request.requirements = std::move(a.requirements);
  request.call = call_identity(call, waiting);
  // The body runs inline on this thread, which is why it can capture locals by reference and move
  // the request.
  std::expected<Submission, std::string> submitted =
      guarded("session control task failed", [&] { return run_session_control(client, std::move(request)); });
  if (!submitted) return output::new_error_response(submitted.error());
  return reply_of(waiting, std::move(*submitted), timeout);
}

// Takes neither the timeout nor the waiting side, since no evaluation comes out of it. An
// exception is answered in the same error form as a refused argument, unlike in the paths that
// carry a cell or a control.
output::Response requirements_only_path(const std::shared_ptr<client::ClientRecord>& client,
                                        const server::SendCall& call) {
  std::expected<output::Response, std::string> prepared = guarded("requirement preparation task failed", [&] {
    return prepare_requirements_only(client, *call.arguments.requirements);
  });
  if (!prepared) return output::error_response(prepared.error());
  return std::move(*prepared);
}

output::Response requirements_with_cell_path(const std::shared_ptr<client::ClientRecord>& client,
                                             server::SendCall& call, Waiting& waiting,
                                             std::chrono::nanoseconds timeout) {
  std::expected<Submission, std::string> submitted = guarded("requirement preparation task failed", [&] {
    // Both the cell and the requirements are dereferenced unchecked: choosing this path has to
    // guarantee that they are present.
    return send_with_requirements(client, *take_cell(call.arguments), *call.arguments.requirements,
                                  std::move(call.arguments.stdin_text), call_identity(call, waiting));
  });
  if (!submitted) return output::new_error_response(submitted.error());
  return reply_of(waiting, std::move(*submitted), timeout);
}

/// An empty `send` (or stdin alone) with no evaluation active.
output::Response idle_poll(const std::shared_ptr<client::ClientRecord>& client, const server::SendCall& call,
                           const client::SessionToken& token) {
  if (Result<void> admitted = client::lifecycle::ensure_no_session_control(*client, token); !admitted) {
    return plain_refusal(admitted.error());
  }
  const std::optional<std::string>& stdin_text = call.arguments.stdin_text;
  // Empty stdin counts as no stdin here, and the call goes on as a bare poll.
  if (stdin_text && !stdin_text->empty()) {
    std::expected<std::expected<void, StdinFailure>, std::string> sent =
        guarded("worker stdin task failed", [&] { return send_stdin(client, *stdin_text, token); });
    std::optional<output::WorkerExitReport> failure;
    if (!sent) {
      // An exception leaves no worker outcome to report, while a StdinFailure brings its own.
      failure = client::exit_report(sent.error(), std::nullopt);
    } else if (!*sent) {
      failure = client::exit_report(sent->error().error.message(), sent->error().outcome);
    }
    if (failure) {
      // Where the failure is reported depends on what the session has become meanwhile. If it is
      // still current and idle, the report joins the client's output and the collection below runs
      // with it in place. Otherwise the reply carries the report alone and the output is left
      // untouched.
      Result<client::lifecycle::Standing> standing = client::lifecycle::session_standing(*client, token);
      if (!standing) return plain_refusal(standing.error());
      Result<client::ActiveEvaluation> active =
          active_evaluation(*client);
      // A failed lookup counts as evaluating, so the report is not put into output that a running
      // evaluation might be using.
      bool evaluating = !active || active->has_value();
      if (*standing != client::lifecycle::Standing::Current || evaluating) {
        output::Response reply;
        output::push_exit_notice(reply, *failure);
        return reply;
      }
      output::append_worker_exit(*client->output, *failure);
    }
  }
  Result<IdleOutput> idle = collect_idle_output(*client, token);
  if (!idle) return plain_refusal(idle.error());
  // Output taken from the tape goes back to it when the reply is not written.
  output::Response reply = reply::reply_with_outcome(idle->outcome, std::move(idle->reply));
  attach_worker_recovery_target(*client, reply);
  return reply;
}

// The permit and the shared preparation lock are locals held until this function returns, the wait
// included, so whoever wants either lock exclusively waits that long. The token is read under the
// permit, and the later steps are checked against it or carry it.
output::Response plain_path(const std::shared_ptr<client::ClientRecord>& client, server::SendCall& call,
                            Waiting& waiting, std::chrono::nanoseconds timeout) {
  Result<std::shared_lock<std::shared_mutex>> permit = enter_session(*client);
  if (!permit) return plain_refusal(permit.error());
  Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
  if (!token) return plain_refusal(token.error());
  Result<std::shared_lock<std::shared_mutex>> preparation = client::share_preparation_lock(*client);
  if (!preparation) return plain_refusal(preparation.error());
  // Stdin goes along with a cell. Without one it stays in the arguments, for the idle poll or the
  // active evaluation below.
  if (std::optional<Cell> cell = take_cell(call.arguments)) {
    Result<BegunEvaluation> begun = start_cell(client, *token, std::move(*cell), std::move(call.arguments.stdin_text),
                                               call_identity(call, waiting));
    if (!begun) return plain_refusal(begun.error());
    return wait_reply(waiting, std::move(begun->claim), timeout);
  }
  Result<client::ActiveEvaluation> active =
      active_evaluation(*client);
  if (!active) return plain_refusal(active.error());
  // The idle poll makes its own session control check, so the one below covers just the case of an
  // active evaluation.
  if (!*active) return idle_poll(client, call, *token);
  if (Result<void> admitted = client::lifecycle::ensure_no_session_control(*client, *token); !admitted) {
    return plain_refusal(admitted.error());
  }
  // The evaluation is stored with the token of its session. If this call read token A and the
  // active evaluation carries token B, it belongs to a later session, and neither the poll nor the
  // stdin may reach it.
  if ((*active)->first != *token) return plain_refusal(Error("session restarted before the operation began"));
  // Claimed before stdin is written, so a call that cannot get the claim is refused without having
  // fed the evaluation any input. If the write then fails, the claim is let go on return.
  Result<evaluation::PollGuard> claim = evaluation::claim_poll((*active)->second, waiting.cancelled());
  if (!claim) return plain_refusal(claim.error());
  // Unlike in the idle poll, stdin that is present but empty is still passed on.
  if (call.arguments.stdin_text) {
    if (Result<void> written = evaluation::write_stdin(*(*active)->second, *call.arguments.stdin_text); !written) {
      return plain_refusal(written.error());
    }
  }
  return wait_reply(waiting, std::move(*claim), timeout);
}

}  // namespace

output::Response reply_of_wait(Result<evaluation::PollOutcome> outcome) {
  if (!outcome) return output::new_error_response(outcome.error().message());
  return reply::reply_with_outcome(outcome_code(outcome->kind), std::move(outcome->reply));
}

output::Response reply_interrupted_still_active(evaluation::PollOutcome outcome) {
  // The error goes in before the status is added, so the reply first says why the cell was not run
  // and then how the evaluation stands.
  output::push_error_message(outcome.reply, std::string(evaluation::kInterruptedStillActive));
  return reply_of_wait(std::move(outcome));
}

server::ToolResult run_send(const std::shared_ptr<client::ClientRecord>& client, server::SendCall call) {
  const server::SendArguments& a = call.arguments;
  // This check needs nothing from the client record, and a refusal here returns before any
  // cancellation callback is registered.
  if (std::optional<std::string> refused = check_cell_arguments(a, call.languages)) {
    return finish_send_reply(output::error_response(*refused), call.recorded_call, call.recorder,
                             call.register_delivery);
  }
  std::chrono::nanoseconds timeout = send_timeout(a.timeout_ms);
  // Its claim, if it takes one, is let go when this returns: after the reply
  // was handed on.
  Waiting waiting(call);
  output::Response reply;
  std::optional<std::string> container_kind;
  if (client->target) {
    if (std::optional<std::string_view> label = target_session::container_label(*client->target)) {
      container_kind = std::string(*label);
    }
  }
  // Being turned off takes precedence: with both flags set the result is TurnedOff, not Available.
  const requirements::Resolution resolution = client->resolution_turned_off ? requirements::Resolution::TurnedOff
                                              : client->dynamic_environment_resolution
                                                  ? requirements::Resolution::Available
                                                  : requirements::Resolution::Unavailable;
  // A refusal here does not return early but becomes the reply, so it is finished the same way as
  // the reply of a path.
  if (std::optional<std::string> refused = check_requirement_arguments(a, container_kind, resolution)) {
    reply = output::error_response(*refused);
  } else {
    // The path is chosen while the arguments are still whole, because the paths move values out of
    // them.
    switch (choose_path(a)) {
      case SendPath::Control: reply = control_path(client, call, waiting, timeout); break;
      case SendPath::RequirementsOnly: reply = requirements_only_path(client, call); break;
      case SendPath::RequirementsWithCell: reply = requirements_with_cell_path(client, call, waiting, timeout); break;
      case SendPath::Plain: reply = plain_path(client, call, waiting, timeout); break;
    }
  }
  return finish_send_reply(std::move(reply), call.recorded_call, call.recorder, call.register_delivery);
}

}  // namespace tarvick::worker_client::send
