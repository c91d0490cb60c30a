// A polling send's wait for its cell, and the race between a restart's
// takeover and a completion reported at the same moment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/deadline.hpp"
#include "common/timer_queue.hpp"
#include "evaluation_fixture.hpp"

namespace tarvick::worker_client::evaluation {
namespace {

using namespace std::chrono_literals;
using output::Response;
using testing::error_of;
using testing::rendered;
using Kind = PollOutcome::Kind;

/// Records whose completion grace runs on a real timer thread.
class EvaluationWait : public testing::EvaluationTest {
 public:
  std::shared_ptr<Evaluation> timed() {
    return new_evaluation(tape.output, {}, std::nullopt, false, schedule_on(timers));
  }
  std::shared_ptr<TimerQueue> timers = std::make_shared<TimerQueue>();
};

TEST_F(EvaluationWait, AnyTimeoutIsAcceptedAndTheWaitEndsWhenTheCellCompletes) {
  auto evaluation = timed();
  auto claim = claim_poll(evaluation);
  ASSERT_TRUE(claim.has_value());
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    tape.write("2\n");
    ASSERT_TRUE(ensure_no_input_request(*evaluation).has_value());
    begin_completion_grace(evaluation);
  });
  // The largest timeout a caller can give: its deadline saturates.
  Result<PollOutcome> outcome = wait_for_progress(*claim, saturating_millis(18446744073709551615ull));
  worker.join();
  ASSERT_TRUE(outcome.has_value()) << error_of(outcome);
  EXPECT_EQ(outcome->kind, Kind::Done);
  EXPECT_EQ(rendered(outcome->reply), "2\n");
  // The caller keeps the claim until its reply is handed on.
  EXPECT_TRUE(evaluation->state.polled);
  { PollGuard let_go = std::move(*claim); }
  EXPECT_FALSE(evaluation->state.polled);
}

TEST_F(EvaluationWait, ARunningCellAnswersWithItsOutputOnceTheCallersTimeIsUp) {
  auto evaluation = timed();
  tape.write("so far\n");
  auto start = std::chrono::steady_clock::now();
  Result<PollOutcome> outcome = wait_for_progress(*claim_poll(evaluation), 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::Running);
  EXPECT_EQ(rendered(outcome->reply), "so far\n");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST_F(EvaluationWait, AZeroTimeoutStillSleepsOutAGraceUnderWay) {
  auto evaluation = timed();
  tape.write("done\n");
  begin_completion_grace(evaluation);
  Result<PollOutcome> outcome = wait_for_progress(*claim_poll(evaluation), 0ms);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::Done);
}

TEST_F(EvaluationWait, AnInputRequestIsAnsweredAfterItsSettleTime) {
  auto evaluation = timed();
  ASSERT_TRUE(record_input_requested(*evaluation, "name? ").has_value());
  Result<PollOutcome> outcome = wait_for_progress(*claim_poll(evaluation), 10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::WaitingForStdin);
}

// A client whose call ran out of time cancels it and polls at once. At that
// moment the cancelled send may still hold the claim, waiting or handing its
// reply on: the poll waits until it lets go, instead of being refused, and
// answers with what the cancelled send did not give the client.
TEST_F(EvaluationWait, APollRightAfterACancelledSendWaitsForItsClaim) {
  struct Case {
    const char* name;
    /// The cancelled send had answered with the output just before.
    bool had_answered;
    /// It lets go this long after the client polled again.
    Clock::duration lets_go_after;
    Kind expected;
    const char* reply;
  } cases[] = {
      {"cancelled while it waits: it takes nothing", false, 200ms, Kind::Running, "so far\n"},
      {"cancelled as it answers: its reply comes back", true, 200ms, Kind::Reclaimed, "so far\n"},
      {"a cancelled send that never lets go", false, 1h, Kind::Running, nullptr},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = timed();
    tape.write("so far\n");
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::optional<PollGuard>>();
    Result<PollGuard> claim = claim_poll(evaluation, cancelled);
    ASSERT_TRUE(claim.has_value()) << c.name;
    held->emplace(std::move(*claim));
    auto answer = std::make_shared<std::optional<Response>>();
    if (c.had_answered) {
      Result<PollOutcome> answered = poll_progress(*evaluation, true);
      ASSERT_TRUE(answered.has_value()) << c.name;
      answer->emplace(std::move(answered->reply));
      cancelled->store(true);
    } else {
      std::optional<Result<PollOutcome>> waited;
      std::thread waiting([&] { waited.emplace(wait_for_progress(**held, 30s)); });
      // The cancellation, as the thread that reads the client's messages
      // delivers it: the flag, then the wake-up.
      cancelled->store(true);
      evaluation->changed.notify_all();
      waiting.join();
      ASSERT_TRUE(waited && waited->has_value()) << c.name;
      EXPECT_EQ((*waited)->kind, Kind::Cancelled) << c.name;
      EXPECT_EQ(rendered((*waited)->reply), "") << c.name;
      EXPECT_FALSE(evaluation->state.delivery_ack.has_value()) << c.name;
    }
    // The cancelled send hands its reply on (unwritten, it goes back) and
    // lets go a little later; the client has polled again meanwhile.
    timers->schedule(Clock::now() + c.lets_go_after, [held, answer] {
      if (*answer) testing::write_failed(std::move(**answer));
      held->reset();
    });
    const Clock::time_point polled = Clock::now();
    Result<PollGuard> next = claim_poll(evaluation);
    if (c.reply == nullptr) {
      EXPECT_EQ(error_of(next), "worker evaluation is already being polled") << c.name;
      EXPECT_GE(Clock::now() - polled, kCancelledClaimLimit) << c.name;
      continue;
    }
    ASSERT_TRUE(next.has_value()) << c.name << ": " << error_of(next);
    Result<PollOutcome> outcome = wait_for_progress(*next, 0ms);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->kind, c.expected) << c.name;
    EXPECT_EQ(rendered(outcome->reply), c.reply) << c.name;
    testing::written(std::move(outcome->reply));
  }
}

// Only a cancelled send's claim is waited for: a poll beside a send that
// still waits for its cell is refused at once, not after the wait a
// cancelled claim gets.
TEST_F(EvaluationWait, APollBesideASendStillWaitingIsRefusedAtOnce) {
  auto evaluation = timed();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Result<PollGuard> held = claim_poll(evaluation, cancelled);
  ASSERT_TRUE(held.has_value());
  const Clock::time_point polled = Clock::now();
  Result<PollGuard> next = claim_poll(evaluation);
  EXPECT_EQ(error_of(next), "worker evaluation is already being polled");
  EXPECT_LT(Clock::now() - polled, kCancelledClaimLimit / 2);
}

// A grace may begin only from a running cell: a completion reported after
// the record completed, failed or was taken over changes nothing.
TEST_F(EvaluationWait, AGraceBeginsOnlyFromARunningCell) {
  auto completed = make();
  complete(completed);
  auto cut = completed->state.output_cut;
  begin_completion_grace(completed);
  EXPECT_TRUE(std::holds_alternative<Completed>(completed->state.completion));
  EXPECT_EQ(completed->state.output_cut, cut);

  auto failed = make();
  ASSERT_TRUE(record_worker_failure(*failed, output::WorkerExitReport{"worker died", {}, false, false}).has_value());
  begin_completion_grace(failed);
  EXPECT_TRUE(std::holds_alternative<WorkerFailed>(failed->state.completion));
  EXPECT_TRUE(scheduled.empty());
}

// A restart's takeover and a completion racing each other: the takeover
// either sees the cell running or sleeps out its grace, and never finds a
// grace where it decided there was none.
// A record whose last holder is its own grace callback is released on the
// timer thread; the queue must not end there with it.
TEST_F(EvaluationWait, ARecordReleasedByItsGraceDoesNotEndTheTimerThread) {
  auto queue = std::make_shared<TimerQueue>();
  std::weak_ptr<Evaluation> watched;
  {
    auto evaluation = new_evaluation(tape.output, {}, std::nullopt, false, schedule_on(queue));
    watched = evaluation;
    begin_completion_grace(evaluation);
  }
  std::weak_ptr<TimerQueue> queue_watched = queue;
  queue.reset();
  // Without its queue nothing was left to run the grace.
  EXPECT_TRUE(queue_watched.expired());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(watched.expired());
}

TEST_F(EvaluationWait, ARestartRacingACompletionNeverPoisonsTheRecord) {
  std::atomic<bool> go{false};
  for (int i = 0; i < 20000; ++i) {
    auto evaluation = timed();
    go = false;
    std::thread completing([&] {
      while (!go) {
      }
      begin_completion_grace(evaluation);
    });
    go = true;
    Result<EvaluationSettlement> settlement = reserve_for_restart(evaluation);
    completing.join();
    ASSERT_TRUE(settlement.has_value()) << "iteration " << i << ": " << error_of(settlement);
    ASSERT_TRUE(evaluation->state.superseded);
    auto guard = evaluation->mutex.lock();
    ASSERT_FALSE(guard.poisoned()) << "iteration " << i;
  }
}

TEST_F(EvaluationWait, AnInterruptWaitsOnlyForACellBeingHandedOver) {
  // Not dispatched (still waiting for its worker; it will now not be), already
  // sent, or ended: nothing to wait for, even with a long limit.
  auto undispatched = timed();
  ASSERT_TRUE(wait_until_sent(*undispatched, 60s).has_value());
  EXPECT_FALSE(mark_dispatched(*undispatched).value());
  struct Case {
    const char* name;
    std::function<void(Evaluation&)> setup;
  };
  const Case cases[] = {
      {"sent", [](Evaluation& e) {
         ASSERT_TRUE(mark_dispatched(e).value());
         ASSERT_TRUE(mark_sent(e).has_value());
       }},
  };
  for (const Case& c : cases) {
    auto evaluation = timed();
    c.setup(*evaluation);
    const auto began = Clock::now();
    ASSERT_TRUE(wait_until_sent(*evaluation, 60s).has_value()) << c.name;
    EXPECT_LT(Clock::now() - began, 10s) << c.name;
  }
  auto completed = timed();
  ASSERT_TRUE(mark_dispatched(*completed).value());
  begin_completion_grace(completed);
  ASSERT_TRUE(wait_until_sent(*completed, 60s).has_value());

  // Dispatched: the wait ends when the cell's command is queued.
  auto evaluation = timed();
  ASSERT_TRUE(mark_dispatched(*evaluation).value());
  std::atomic<bool> marked{false};
  std::thread task([&] {
    std::this_thread::sleep_for(50ms);
    marked = true;
    ASSERT_TRUE(mark_sent(*evaluation).has_value());
  });
  ASSERT_TRUE(wait_until_sent(*evaluation, 60s).has_value());
  EXPECT_TRUE(marked.load());
  task.join();

  // A task that never hands the cell over does not hold the interrupt back
  // past the limit.
  auto stuck = timed();
  ASSERT_TRUE(mark_dispatched(*stuck).value());
  ASSERT_TRUE(wait_until_sent(*stuck, 20ms).has_value());
  EXPECT_FALSE(stuck->state.sent);
}

}  // namespace
}  // namespace tarvick::worker_client::evaluation
