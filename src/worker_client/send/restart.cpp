// A restart: the old worker shut down and stopped, the evaluation it ends
// settled, the new worker started, and the rest of the `send` handed on.

#include "worker_client/send/restart.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "worker_client/client/restart_reply.hpp"
#include "worker_client/client/shutdown.hpp"
#include "output/merge.hpp"
#include "output/notices.hpp"
#include "reply/reply_status.hpp"
#include "worker_client/send/preparation.hpp"
#include "worker_client/send/submission.hpp"
#include "worker_client/send/worker_start.hpp"

namespace tarvick::worker_client::send {

namespace {

/// Whether any requirement list asks for something.
bool asks_for_requirements(const std::optional<Requirements>& requirements) {
  return requirements && (!requirements->r.empty() || !requirements->python.empty() || !requirements->duckdb.empty());
}

/// A restart from the moment the session moved to restarting.
class Restart {
 public:
  Restart(std::shared_ptr<client::ClientRecord> client, const client::lifecycle::SessionControlGuard& control,
          SessionControlRequest request, client::lifecycle::RestartHandles handles)
      : client_(std::move(client)), control_(control), request_(std::move(request)), handles_(std::move(handles)) {}

  Submission run() {
    bool completed = replace_worker();
    handles_.worker.reset();
    handles_.operation.reset();
    // Every `send` that shares session control finishes first.
    std::unique_lock exclusive(client_->session_control_lock);
    if (!completed) {
      if (request_.cell) output::push_error_message(reply_, "session restart did not complete; cell was not run");
      return with_recovery(*client_, std::move(reply_));
    }
    return after_restart();
  }

 private:
  /// Shuts the old relay down, stops the old worker, settles the evaluation
  /// and starts the new worker; whether the restart completed. An old worker
  /// whose retirement failed is given up on with a notice saying why: the
  /// restart still starts a fresh one, since the session's state is lost
  /// either way and shutting the session down would help nobody.
  bool replace_worker() {
    client::lifecycle::ShutdownHandles shutdown{handles_.worker, handles_.operation};
    std::optional<Error> abandoned;
    if (Result<void> shut = client::shutdown_relay_worker(shutdown, handles_.deadline); !shut) abandoned = shut.error();
    bool lost = false;
    std::optional<client::WorkerOutcome> outcome;
    {
      auto guard = client_->worker_mutex.lock();
      if (guard.poisoned()) return escalate(Error(std::string(client::kWorkerLockPoisoned)), false, std::nullopt);
      if (Result<void> restarting = client::lifecycle::expect_restarting(*client_); !restarting) {
        return escalate(restarting.error(), false, std::nullopt);
      }
      bool was_running = std::holds_alternative<std::unique_ptr<client::RelayWorker>>(client_->worker.state);
      Result<client::SlotStop> stopped = client::stop_worker_in_slot(client_->worker);
      if (!stopped) {
        if (!abandoned) return escalate(stopped.error(), false, std::nullopt);
        // The stop has done what it could after a failed retirement; the
        // worker is let go so that the fresh one can take its place.
        abandoned = Error(fmt::format("{}; additionally failed to retire worker I/O: {}", abandoned->message(),
                                      stopped.error().message()));
        client_->worker.state = client::WorkerSlot::Retired{};
        lost = was_running;
      }
      if (Result<void> discarded = client::lifecycle::discard_worker_handle_during_restart(*client_); !discarded) {
        return escalate(discarded.error(), lost, std::nullopt);
      }
      if (stopped) {
        if (auto* was = std::get_if<client::SlotStop::Stopped>(&stopped->value)) {
          lost = true;
          if (was->failure_recorded) outcome = was->outcome;
        }
      }
      if (abandoned) {
        output::append_worker_exit(*client_->output, client::exit_report(abandoned->message(), outcome));
      } else if (std::optional<output::WorkerExit> exit = outcome ? client::exit_of(*outcome) : std::nullopt) {
        output::append_display_notice(*client_->output, Error(output::worker_exit_text(*exit)));
      }
    }
    Result<client::RestartReply> settled =
        client::stop_evaluation_for_restart(*client_, std::exchange(handles_.settlement, std::nullopt), lost);
    if (!settled) return escalate(settled.error(), lost, std::nullopt);
    reply_ = client::restart_reply_of(std::move(*settled));
    settled_ = true;
    bool start_failed = false;
    {
      auto guard = client_->worker_mutex.lock();
      if (guard.poisoned()) return escalate(Error(std::string(client::kWorkerLockPoisoned)), lost, std::nullopt);
      if (Result<void> restarting = client::lifecycle::expect_restarting(*client_); !restarting) {
        return escalate(restarting.error(), lost, std::nullopt);
      }
      output::push_notice_line(reply_, "starting new worker");
      if (Result<void> started = start_worker(client_, client_->worker, handles_.session, client::SpawnKind::Restart);
          !started) {
        Error failure = started.error();
        if (Result<void> discarded = client::lifecycle::discard_worker_handle_during_restart(*client_); !discarded) {
          failure = Error(fmt::format("{}; additionally failed to clear the worker shutdown handle: {}",
                                      failure.message(), discarded.error().message()));
        }
        output::push_exit_notice(reply_, client::exit_report(failure.message(), std::nullopt));
        output::merge_on_new_line(reply_, output::take_output(*client_->output));
        start_failed = true;
      } else {
        output::merge_on_new_line(reply_, output::take_output(*client_->output));
        if (!request_.cell && !request_.has_stdin()) output::push_bracketed_notice(reply_, "idle");
      }
    }
    // A new worker that failed to start still ends the restart: the session
    // opens with no worker running, and the next cell starts one as after
    // any failed start. Left restarting, it would refuse every later call.
    if (Result<void> finished = client::lifecycle::finish_restart(*client_, handles_.session); !finished) {
      output::push_exit_notice(reply_, client::exit_report(finished.error().message(), std::nullopt));
      output::merge_on_new_line(reply_, output::take_output(*client_->output));
      return false;
    }
    return !start_failed;
  }

  /// A restart that cannot go on: the evaluation is settled (unless it was),
  /// the session shuts down, and the reply says why. Always false.
  bool escalate(Error failure, bool lost, const std::optional<client::WorkerOutcome>& outcome) {
    if (!settled_) {
      Result<client::RestartReply> settled =
          client::stop_evaluation_for_restart(*client_, std::exchange(handles_.settlement, std::nullopt), lost);
      if (settled) {
        reply_ = client::restart_reply_of(std::move(*settled));
      } else {
        failure = Error(fmt::format("{}; additionally failed to settle evaluation response ownership: {}",
                                    failure.message(), settled.error().message()));
      }
      settled_ = true;
    }
    if (Result<void> escalated = client::lifecycle::escalate_restart_to_shutdown(*client_, handles_.deadline);
        !escalated) {
      failure.additionally(escalated.error().message());
    }
    output::append_worker_exit(*client_->output, client::exit_report(failure.message(), outcome));
    output::merge_on_new_line(reply_, output::take_output(*client_->output));
    return false;
  }

  Submission after_restart() {
    if (Result<void> admitted =
            client::lifecycle::admit_under_session_control(*client_, control_.control(), handles_.session);
        !admitted) {
      return refusal(admitted.error());
    }
    if (!request_.cell) {
      if (!request_.has_stdin()) return with_recovery(*client_, std::move(reply_));
      std::expected<void, StdinFailure> sent = send_stdin(client_, *request_.stdin_text, handles_.session);
      if (!sent) {
        return output::settle_with_exit_notice(client_->output, std::move(reply_),
                                               client::exit_report(sent.error().error.message(), sent.error().outcome));
      }
      return with_recovery(*client_, reply::append_reply_status(std::move(reply_), reply::ReplyStatus::IdleAlone));
    }
    std::optional<output::Response> prefix(std::move(reply_));
    Result<BegunEvaluation> begun = begin_evaluation(client_, std::move(*request_.cell), request_.stdin_text,
                                                     handles_.session, request_.call, &control_, prefix);
    if (begun) return EvaluationWait{std::move(begun->claim)};
    output::Response reply = prefix ? std::move(*prefix) : output::Response();
    output::push_error_message(reply, fmt::format("{}; cell was not run", begun.error().message()));
    return with_recovery(*client_, std::move(reply));
  }

  std::shared_ptr<client::ClientRecord> client_;
  const client::lifecycle::SessionControlGuard& control_;
  SessionControlRequest request_;
  client::lifecycle::RestartHandles handles_;
  output::Response reply_;
  bool settled_ = false;
};

}  // namespace

Submission run_restart(const std::shared_ptr<client::ClientRecord>& client,
                       const client::lifecycle::SessionControlGuard& control, SessionControlRequest request) {
  // A restart that installs requirements and runs no cell answers its
  // refusals as they are.
  bool plain = request.requirements.has_value() && !request.cell;
  Result<client::lifecycle::RestartHandles> handles;
  if (asks_for_requirements(request.requirements)) {
    if (!client->environment_present) return SubmissionRefusal{"managed requirements are unavailable", plain};
    handles = request_requirements_restart(client, control, *request.requirements);
  } else {
    handles = client::lifecycle::request_restart(*client, control.control());
  }
  if (!handles) return refusal(handles.error(), plain);
  return Restart(client, control, std::move(request), std::move(*handles)).run();
}

}  // namespace tarvick::worker_client::send
