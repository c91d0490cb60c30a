// The record itself: its notification, the poll claim, and the
// acknowledgment of the reply handed out last.

#include "worker_client/evaluation/evaluation.hpp"

#include <utility>

#include "common/deadline.hpp"

#include "output/merge.hpp"

namespace tarvick::worker_client::evaluation {

std::uint64_t ChangeNotice::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ChangeNotice::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool ChangeNotice::wait_until(std::uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (deadline == SteadyTime::max()) {
    changed_.wait(lock, [&] { return generation_ != seen; });
    return true;
  }
  return changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

ScheduleAt schedule_on(std::shared_ptr<TimerQueue> timers) {
  // Records do not keep the timer thread alive: a record released by its
  // own grace callback would otherwise end the queue on the queue's thread,
  // which cannot join itself. Without its queue a grace is not scheduled.
  return [weak = std::weak_ptr<TimerQueue>(timers)](Clock::time_point deadline, std::function<void()> task) {
    if (std::shared_ptr<TimerQueue> queue = weak.lock()) queue->schedule(deadline, std::move(task));
  };
}

std::shared_ptr<Evaluation> new_evaluation(std::shared_ptr<output::WorkerOutput> output,
                                           output::Response prefix_reply,
                                           std::optional<output::Response> idle_output, bool begun_under_control,
                                           ScheduleAt schedule) {
  auto evaluation = std::make_shared<Evaluation>(std::move(output), std::move(schedule));
  evaluation->state.prefix_reply = std::move(prefix_reply);
  evaluation->state.idle_output = std::move(idle_output);
  evaluation->state.begun_under_control = begun_under_control;
  return evaluation;
}

PollGuard& PollGuard::operator=(PollGuard&& other) noexcept {
  if (this != &other) {
    if (evaluation_) release_poll(*evaluation_);
    evaluation_ = std::move(other.evaluation_);
  }
  return *this;
}

PollGuard::~PollGuard() {
  if (evaluation_) release_poll(*evaluation_);
}

Result<DeliveryStanding> reclaim_response(EvaluationState& state) {
  if (!state.delivery_ack) return DeliveryStanding::Settled;
  std::optional<std::optional<output::Response>> message;
  switch (state.delivery_ack->try_receive(message)) {
    case output::AcknowledgmentChannel::Outcome::TimedOut:
      return DeliveryStanding::Pending;
    case output::AcknowledgmentChannel::Outcome::Disconnected:
      return fail("previous send response delivery acknowledgment stopped");
    case output::AcknowledgmentChannel::Outcome::Item:
      break;
  }
  state.delivery_ack.reset();
  if (std::optional<output::Response>& returned = *message) {
    if (state.reclaimed_reply) throw InvariantViolation("an evaluation can reclaim only one response at a time");
    state.reclaimed_reply = std::move(*returned);
  }
  return DeliveryStanding::Settled;
}

void await_delivery(EvaluationState& state, output::Response& response) {
  if (state.delivery_ack) throw InvariantViolation("an evaluation can have only one response awaiting delivery");
  state.delivery_ack = output::attach_acknowledgment(response);
}

Result<PollGuard> claim_poll(const std::shared_ptr<Evaluation>& evaluation, CancelFlag cancelled) {
  const Clock::time_point limit = Clock::now() + kCancelledClaimLimit;
  for (;;) {
    // The generation is read before the state, so a release in between ends
    // the wait below at once.
    const std::uint64_t seen = evaluation->changed.generation();
    {
      auto guard = evaluation->mutex.lock();
      if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
      EvaluationState& state = evaluation->state;
      // A client that cancelled its `send` and polls again sent nothing at
      // the same time: the cancelled send lets go once its reply is handed
      // on, and until then that reply's fate is not yet told.
      if (!(state.polled && is_raised(state.claim_cancelled)) || Clock::now() >= limit) {
        Result<DeliveryStanding> standing = reclaim_response(state);
        if (!standing) return std::unexpected(standing.error());
        if (*standing == DeliveryStanding::Pending) return fail("previous send response delivery is still pending");
        if (state.reply_taken && !state.reclaimed_reply) return fail("evaluation response was already delivered");
        if (state.superseded) return fail("session restart began before this send could wait");
        if (state.polled) return fail("worker evaluation is already being polled");
        state.polled = true;
        state.claim_cancelled = std::move(cancelled);
        return PollGuard(evaluation);
      }
    }
    evaluation->changed.wait_until(seen, limit);
  }
}

void release_poll(Evaluation& evaluation) {
  std::optional<output::Response> left;
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return;
    evaluation.state.polled = false;
    evaluation.state.claim_cancelled.reset();
    left = std::exchange(evaluation.state.restart_reply, std::nullopt);
  }
  evaluation.changed.notify_all();
  // `left` is dropped here, outside the lock: a reply that still has a target
  // goes back to it.
}

Result<bool> is_running(Evaluation& evaluation) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  const CompletionState& completion = evaluation.state.completion;
  return std::holds_alternative<Running>(completion) || std::holds_alternative<WorkerFailed>(completion);
}

Result<bool> mark_dispatched(Evaluation& evaluation) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  if (evaluation.state.interrupted_before_dispatch) return false;
  evaluation.state.dispatched = true;
  return true;
}

Result<void> mark_sent(Evaluation& evaluation) {
  {
    auto guard = evaluation.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
    evaluation.state.sent = true;
  }
  evaluation.changed.notify_all();
  return {};
}

Result<void> wait_until_sent(Evaluation& evaluation, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = evaluation.changed.generation();
    {
      auto guard = evaluation.mutex.lock();
      if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
      EvaluationState& state = evaluation.state;
      if (!std::holds_alternative<Running>(state.completion) || state.sent) return {};
      // Not yet handed over: it never will be, or the signal could reach the
      // worker before the cell does.
      if (!state.dispatched) {
        state.interrupted_before_dispatch = true;
        return {};
      }
    }
    if (!evaluation.changed.wait_until(seen, deadline)) return {};
  }
}

Result<void> interrupt_before_dispatch(Evaluation& evaluation) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  if (!evaluation.state.dispatched) evaluation.state.interrupted_before_dispatch = true;
  return {};
}

Result<bool> is_finished(Evaluation& evaluation) {
  auto guard = evaluation.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kStateLockPoisoned));
  EvaluationState& state = evaluation.state;
  Result<DeliveryStanding> standing = reclaim_response(state);
  if (!standing) return std::unexpected(standing.error());
  if (*standing == DeliveryStanding::Pending) return false;
  return std::holds_alternative<Completed>(state.completion) && state.reply_taken && !state.delivery_ack &&
         !state.reclaimed_reply && !state.polled && !state.superseded;
}

}  // namespace tarvick::worker_client::evaluation
