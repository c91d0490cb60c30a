/*
 * Drives one SSH preparation session as a state machine fed one event at a time. `run_owner` takes
 * events off the queue, or lets the earliest deadline expire, until the session has ended, and
 * then `finish` answers whoever still waits. Requests, controls and closes become messages for the
 * writer, and the host's messages settle them. Callers share only the `PreparationControlState` of
 * their request with the owner and otherwise wait on a reply channel. A breach of the protocol
 * ends the whole session, not just the request concerned.
 */
#include "ssh/preparation/client/owner.hpp"

#include <algorithm>

#include <utility>
#include "common/poison.hpp"

namespace tarvick::ssh::preparation::client {

namespace {

constexpr std::string_view kUnexpectedEvent = "unexpected SSH preparation event";
constexpr std::string_view kWriterStopped = "SSH preparation writer stopped";
constexpr std::string_view kOwnerStopped = "SSH preparation owner stopped";

StopReason reason_of(ControlKind control) {
  return control == ControlKind::Interrupted ? StopReason::Interrupted : StopReason::Cancelled;
}

}  // namespace

// ---- the request's shared state and its control

void PreparationControlState::record_stop(ControlKind control) {
  std::lock_guard lock(stop_mutex);
  // The first stop wins: an interrupt recorded after a cancel leaves `Cancelled` in place.
  if (stop == StopReason::NotStopped) stop = reason_of(control);
}

StopReason PreparationControlState::stop_reason() const {
  std::lock_guard lock(stop_mutex);
  return stop;
}

Result<void> SshPreparationControl::cancel() {
  // Only spares the queue an event: when the request ends just after this check, the owner finds
  // the id no longer active and ignores the control.
  if (state_->finished.load()) return {};
  if (!events_.send(event::Control{id_, ControlKind::Cancelled, std::nullopt})) return fail(std::string(kOwnerStopped));
  return {};
}

Result<bool> SshPreparationControl::interrupt() {
  if (state_->finished.load()) return false;
  auto [reply, answer] = Channel<Result<bool>>::create();
  if (!events_.send(event::Control{id_, ControlKind::Interrupted, std::move(reply)})) return false;
  // The owner answers within its control deadline, or drops the reply when
  // the session ends; this wait is bounded by the owner's.
  auto result = answer.receive();
  if (!result) return fail("SSH preparation control lost its acknowledgment");
  return std::move(*result);
}

SharedOperationControl new_control(EventSender events, std::shared_ptr<PreparationControlState> state,
                                   std::uint64_t id) {
  return std::make_shared<SshPreparationControl>(std::move(events), std::move(state), id);
}

// ---- the owner

Owner::Owner(ToWriter to_writer, std::shared_ptr<FailureLatch> state, RunReply discovery_reply,
             std::shared_ptr<PreparationControlState> discovery_state)
    : to_writer_(std::move(to_writer)),
      state_(std::move(state)),
      active_(Active{std::move(discovery_reply), std::nullopt, std::move(discovery_state), 0}) {}

bool Owner::start(input::Open open, SteadyTime now) {
  // Greeting and discovery share this one limit: the greeting leaves it armed, and the completion
  // of the discovery clears it.
  deadline_ = now + kSetupTimeout;
  send(std::move(open));
  return !ended_;
}

bool Owner::send(Input message) {
  if (to_writer_(std::move(message))) return true;
  end(std::string(kWriterStopped));
  return false;
}

void Owner::end(std::string error) {
  // The first end is final, so a later failure, such as the writer stopping, cannot replace the
  // text that explains it.
  if (ended_) return;
  ended_ = true;
  error_ = std::move(error);
}

void Owner::end_cleanly() { ended_ = true; }

std::optional<SteadyTime> Owner::deadline() const {
  std::optional<SteadyTime> earliest = deadline_;
  for (const auto& pending : pending_) {
    // A cancel carries no `due`, since the session deadline covers it. With that deadline at 12 s
    // and an interrupt due at 10 s, the answer is 10 s.
    if (pending.due && pending.reply && (!earliest || *pending.due < *earliest)) earliest = pending.due;
  }
  return earliest;
}

void Owner::expire() {
  for (auto& pending : pending_) {
    if (pending.due && pending.reply) {
      pending.reply->send(Result<bool>(false));
      // Without the reset, `finish` would answer the same interrupt a second time, with an error.
      pending.reply.reset();
    }
  }
  end(std::string(kDeadlineExceeded));
}

bool Owner::handle(ClientEvent event, SteadyTime now) {
  std::visit(
      [&](auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Run>) {
          on_run(std::move(e));
        } else if constexpr (std::is_same_v<E, event::Control>) {
          on_control(std::move(e), now);
        } else if constexpr (std::is_same_v<E, event::Output>) {
          if (e.message) {
            on_output(std::move(*e.message));
          } else {
            end(std::move(e.message.error()));
          }
        } else if constexpr (std::is_same_v<E, event::WriterFailed>) {
          end(std::move(e.text));
        } else if constexpr (std::is_same_v<E, event::Exited>) {
          // The exit alone does not end the session, because output still on its way may hold the
          // last `Completed` or `Closed`. This short limit replaces whichever deadline stood
          // before.
          deadline_ = now + kExitedTimeout;
        } else {
          on_close(std::move(e), now);
        }
      },
      event);
  return !ended_;
}

void Owner::on_run(event::Run run) {
  if (active_ || closing_) {
    // The requester sees the owner stop when its reply is dropped.
    end(std::string(kUnexpectedEvent));
    return;
  }
  std::uint64_t id = run.message.id;
  // Stored before the send: if the writer has stopped, the reply is in `active_`, where `finish`
  // finds and answers it.
  active_ = Active{std::move(run.reply), std::nullopt, std::move(run.state), id};
  send(std::move(run.message));
}

void Owner::on_control(event::Control control, SteadyTime now) {
  // A request may complete while its control sits in the queue, so a stale id is an ordinary race
  // and does not end the session.
  if (!active_ || active_->id != control.id) {
    if (control.reply) control.reply->send(Result<bool>(false));
    return;
  }
  if (!send(input::Control{control.id, control.control})) return;
  std::optional<SteadyTime> due;
  if (control.control == ControlKind::Cancelled) {
    // The completion of the request clears this limit; the acknowledgment of the cancel does not.
    // A cancel handled 5 s after the start moves the set-up limit from 30 s to 12 s.
    deadline_ = now + kControlTimeout;
  } else {
    // A host that never acknowledges must not hold the interrupting caller.
    due = now + kControlTimeout;
  }
  // Kept in the order sent, because `on_controlled` matches each acknowledgment against the front.
  pending_.push_back(PendingControl{control.id, control.control, std::move(control.reply), due});
}

void Owner::on_close(event::Close close, SteadyTime now) {
  // The waiter is stored before anything can fail, so `finish` answers it however the session
  // ends. Later closes join the list without a second `Close` to the host.
  close_waiters_.push_back(std::move(close.reply));
  if (closing_) return;
  if (!send(input::Close{})) return;
  deadline_ = now + kControlTimeout;
  closing_ = true;
}

void Owner::on_output(preparation::Output message) {
  heard_from_host_ = true;
  if (auto* hello = std::get_if<output::Hello>(&message)) {
    if (greeted_) return end(std::string(kUnexpectedEvent));
    if (hello->version != kProtocolVersion || hello->build != kProtocolBuild) {
      return end("incompatible SSH preparation protocol or Tarvick build");
    }
    greeted_ = true;
    return;
  }
  // The greeting must come first, so no result is read from a host whose version and build have
  // not been matched.
  if (!greeted_) return end(std::string(kUnexpectedEvent));
  std::visit(
      [&](auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, output::ResultChunk>) {
          if (!active_ || active_->id != m.id) return end("mismatched SSH preparation result chunk");
          // Even an empty piece creates the string, which marks the result as chunked for
          // `on_completed`.
          if (!active_->chunks) active_->chunks.emplace();
          // Subtracting avoids overflow in a sum, and the joined size never passes the limit, so
          // the difference cannot wrap. With 4 bytes left, a piece of 4 is taken and one of 5 ends
          // the session.
          if (m.text.size() > kMaxJoinedResultBytes - active_->chunks->size()) {
            return end(std::string(kResultTooLarge));
          }
          active_->chunks->append(m.text);
        } else if constexpr (std::is_same_v<M, output::Completed>) {
          on_completed(std::move(m));
        } else if constexpr (std::is_same_v<M, output::Controlled>) {
          on_controlled(std::move(m));
        } else if constexpr (std::is_same_v<M, output::Closed>) {
          // A clean end needs both a requested close and no request still active; the host has to
          // complete a running one first.
          if (closing_ && !active_) return end_cleanly();
          end(std::string(kUnexpectedEvent));
        }
      },
      message);
}

void Owner::on_completed(output::Completed completed) {
  // The early returns in this method leave `active_` set, so `finish` still answers the requester
  // with the session's error.
  if (!active_ || active_->id != completed.id) return end("mismatched SSH preparation result");
  std::optional<std::string> chunks = std::move(active_->chunks);
  active_->chunks.reset();
  OperationResult result;
  // The result comes either in pieces or whole inside `Completed`; both at once, or neither, ends
  // the session.
  if (chunks && !completed.result) {
    auto joined = read_result(*chunks);
    if (!joined) return end("invalid chunked SSH preparation result: " + joined.error());
    result = std::move(*joined);
  } else if (!chunks && completed.result) {
    result = std::move(*completed.result);
  } else {
    return end("SSH preparation requires one complete result");
  }
  if (!completed.confirmed) return end("remote preparation process cleanup failed");

  Active done = std::move(*active_);
  active_.reset();
  // Both flags are set before the reply goes out, so a caller woken by it finds its controls
  // already inert.
  done.state->settled.store(true);
  done.state->finished.store(true);
  if (completed.control) done.state->record_stop(*completed.control);
  Result<json::Value> reply;
  if (!result) {
    reply = fail(std::move(result.error()));
  } else {
    // The host's own error is told first. A successful result is withheld once a stop took effect,
    // and the caller gets the stop as a failure instead.
    switch (done.state->stop_reason()) {
      case StopReason::Interrupted:
        reply = fail("remote preparation interrupted");
        break;
      case StopReason::Cancelled:
        reply = fail("remote preparation cancelled");
        break;
      case StopReason::NotStopped:
        reply = std::move(*result);
        break;
    }
  }
  done.reply.send(std::move(reply));
  // While closing, the limit must stay armed, because `Closed` is still to come.
  if (!closing_) deadline_.reset();
}

void Owner::on_controlled(output::Controlled controlled) {
  if (pending_.empty()) return end("unsolicited SSH preparation control acknowledgment");
  if (pending_.front().id != controlled.id) return end("mismatched SSH preparation control acknowledgment");
  PendingControl pending = std::move(pending_.front());
  pending_.pop_front();
  // An acknowledgment may arrive after its request completed, perhaps with another one active; the
  // id check keeps the stop off the wrong request. An answer of false records nothing.
  if (controlled.result && *controlled.result && active_ && active_->id == controlled.id) {
    active_->state->record_stop(pending.control);
  }
  if (pending.reply) {
    Result<bool> answer =
        controlled.result ? Result<bool>(*controlled.result) : Result<bool>(fail(std::move(controlled.result.error())));
    pending.reply->send(std::move(answer));
  }
}

void Owner::finish() {
  // The failure is recorded before anyone is answered, so a caller woken by its reply already
  // finds it in the session state.
  if (error_) {
    std::string text =
        "SSH preparation retirement is unconfirmed; this session cannot prepare or start a replacement: " + *error_;
    // The end of the preparation session is the failure told from then on,
    // in place of any earlier one. A poisoned lock is a broken invariant:
    // the record cannot be trusted.
    if (!state_->replace(text)) throw InvariantViolation("SSH session lock");
  }
  if (active_) {
    active_->state->finished.store(true);
    active_->reply.send(fail("SSH preparation retirement is unconfirmed: " + error_.value_or("")));
    active_.reset();
  }
  for (auto& pending : pending_) {
    if (pending.reply) pending.reply->send(fail("SSH preparation control lost its acknowledgment"));
  }
  pending_.clear();
  for (auto& waiter : close_waiters_) {
    waiter.send(error_ ? Result<void>(fail(*error_)) : Result<void>());
  }
  close_waiters_.clear();
}

void run_owner(Owner& owner, EventReceiver& events) {
  while (!owner.ended()) {
    std::optional<ClientEvent> next;
    if (auto deadline = owner.deadline()) {
      auto outcome = events.receive_until(*deadline, next);
      if (outcome != Channel<ClientEvent>::Outcome::Item) {
        // Reached when the time is up and also when the queue closes with a deadline armed.
        owner.expire();
        break;
      }
    } else {
      next = events.receive();
      if (!next) {
        owner.senders_gone();
        break;
      }
    }
    owner.handle(std::move(*next), std::chrono::steady_clock::now());
  }
  // Runs even when the owner had ended before the loop began, as after a failed `start`, so the
  // discovery's reply is answered then too.
  owner.finish();
}

}  // namespace tarvick::ssh::preparation::client
