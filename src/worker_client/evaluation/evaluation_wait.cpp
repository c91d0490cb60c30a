// A polling `send` waiting for its cell: it sleeps on the record's change
// notification with a deadline, never in a loop of short sleeps.

#include "common/deadline.hpp"
#include "worker_client/evaluation/evaluation.hpp"

namespace tarvick::worker_client::evaluation {
namespace {

using Kind = PollOutcome::Kind;

bool answers(const PollOutcome& outcome) { return outcome.kind != Kind::Wait && outcome.kind != Kind::WaitAtMost; }

/// The caller's time is up: a running cell answers with what it has; only a
/// grace still running or a restart reply still to come is waited for.
Result<PollOutcome> final_poll(Evaluation& evaluation) {
  for (;;) {
    std::uint64_t seen = evaluation.changed.generation();
    Result<PollOutcome> outcome = poll_progress(evaluation, true);
    if (!outcome || answers(*outcome)) return outcome;
    Clock::time_point until = outcome->kind == Kind::WaitAtMost ? saturating_deadline(Clock::now(), outcome->wait)
                                                                  : Clock::time_point::max();
    evaluation.changed.wait_until(seen, until);
  }
}

}  // namespace

Result<PollOutcome> wait_for_progress(const PollGuard& claim, Clock::duration timeout) {
  Evaluation& evaluation = *claim.evaluation();
  Clock::time_point callers_end = saturating_deadline(Clock::now(), timeout);
  for (;;) {
    // The generation is read before the state, so a change in between ends
    // the wait at once instead of being missed.
    std::uint64_t seen = evaluation.changed.generation();
    Result<PollOutcome> outcome = poll_progress(evaluation, false);
    if (!outcome || answers(*outcome)) return outcome;
    Clock::time_point now = Clock::now();
    if (now >= callers_end) return final_poll(evaluation);
    Clock::time_point wake = callers_end;
    bool own_deadline = false;
    if (outcome->kind == Kind::WaitAtMost) {
      Clock::time_point own = saturating_deadline(now, outcome->wait);
      if (own <= callers_end) {
        wake = own;
        own_deadline = true;
      }
    }
    if (evaluation.changed.wait_until(seen, wake) || own_deadline) continue;
    return final_poll(evaluation);
  }
}

}  // namespace tarvick::worker_client::evaluation
