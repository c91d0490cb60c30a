// Tape operations that read or change a cell's record: the worker's exit,
// the reply of a record a restart takes over, a reply parked for that
// record's waiter, and the refusal of a cell while an interrupted one runs.

#include "worker_client/evaluation/reply_settlement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "evaluation_fixture.hpp"
#include "output/merge.hpp"

namespace tarvick::worker_client::evaluation {
namespace {

using namespace std::chrono_literals;
using evaluation::CompletionKind;
using evaluation::Evaluation;
using evaluation::PollGuard;
using evaluation::PollOutcome;
using evaluation::testing::error_of;
using evaluation::testing::rendered;
using evaluation::testing::text_reply;
using evaluation::testing::violation_of;

// The tests drive a record and the tape's output through the calls a restart makes, then compare
// rendered text. Most write printed text, end the cell with record_worker_exit or complete,
// reserve the record with reserve_for_restart and settle its reply from the reservation. Parking
// comes after that: with a waiter holding the poll claim it yields a channel receiver, otherwise
// the reply itself. Several cases poison the state lock to see which call reports it and what
// survives. The four suites share one fixture and add nothing to it, so they just group the test
// names.
class EvaluationWorkerExit : public evaluation::testing::EvaluationTest {};
class EvaluationSettledReply : public evaluation::testing::EvaluationTest {};
class EvaluationParkedReply : public evaluation::testing::EvaluationTest {};
class EvaluationInterruptRefusal : public evaluation::testing::EvaluationTest {};

/// The next item on an acknowledgment channel, if one is there now.
std::optional<std::optional<output::Response>> acknowledged(output::AcknowledgmentChannel::Receiver& receiver) {
  // Two layers of optional carry two answers: the outer one is empty while nothing has arrived,
  // and the inner one is empty when the reply was written and filled when the reply came back.
  std::optional<std::optional<output::Response>> item;
  if (receiver.try_receive(item) != output::AcknowledgmentChannel::Outcome::Item) return std::nullopt;
  return item;
}

TEST_F(EvaluationWorkerExit, ExitNoticesAreShownUnlessASettlementExpectedTheExit) {
  using Report = output::WorkerExitReport;
  struct Case {
    const char* name;
    bool superseded;
    // The braces below fill message, exit, state_lost and force_notices in that order, so {"", {},
    // false, true} is a report without text that is still marked to be shown.
    Report report;
    // The notices start on a line of their own and end without a newline, while "out\n" alone
    // keeps its newline.
    std::string expected;
    // The error flag follows what is shown, not what happened: an expected crash that stays hidden
    // leaves it false, and so does a forced report with no text.
    bool error;
  } cases[] = {
      {"unexpected exit", false, {"worker crashed", output::WorkerExit::Exited{1}, false, false},
       "out\n[worker crashed]\n[worker exited with status 1]", true},
      {"expected exit", true, {"worker crashed", output::WorkerExit::Exited{1}, false, false}, "out\n", false},
      {"expected, but shown on purpose", true, {"failed to send evaluate request", {}, false, true},
       "out\n[failed to send evaluate request]", true},
      {"expected, but the state was lost", true, {"worker crashed", {}, true, false},
       "out\n[worker crashed]\n[worker stopped: in-memory state lost]", true},
      {"a status alone", false, {"", output::WorkerExit::Signaled{15}, false, false},
       "out\n[worker terminated by signal 15]", true},
      {"an empty report", false, {}, "out\n", false},
      {"an empty report shown on purpose", true, {"", {}, false, true}, "out\n", false},
  };
  for (const Case& c : cases) {
    // A fresh output for each row keeps text or an error flag of one row out of the next.
    tape.output = output::new_worker_output();
    auto record = make();
    tape.write("out\n");
    record->state.superseded = c.superseded;
    // The input request and the taken reply are set by hand so that the checks below can see the
    // exit clear them; on an untouched record those checks could pass without the exit doing
    // anything.
    record->state.input_request = evaluation::Clock::now() + 1h;
    record->state.reply_taken = true;
    std::uint64_t seen = record->changed.generation();
    record_worker_exit(*record, c.report, CompletionKind::Finished);
    EXPECT_FALSE(record->state.input_request.has_value()) << c.name;
    // If the flag stayed set, a later claim on this record would be refused with "evaluation
    // response was already delivered".
    EXPECT_FALSE(record->state.reply_taken) << c.name;
    // The test asks for a larger generation, not for exactly one step, so the exit may signal more
    // than once.
    EXPECT_GT(record->changed.generation(), seen) << c.name;
    ASSERT_TRUE(record->state.output_cut.has_value()) << c.name;
    // The notices are part of the cell's output, before its cut.
    output::Response through_cut = output::take_output_through(*tape.output, *record->state.output_cut);
    EXPECT_EQ(rendered(through_cut), c.expected) << c.name;
    EXPECT_EQ(through_cut.is_error, c.error) << c.name;
    // Whatever is left here would lie behind the cut, so an empty rest shows that no notice was
    // added after it.
    EXPECT_EQ(rendered(output::take_output(*tape.output)), "") << c.name;
  }
}

TEST_F(EvaluationWorkerExit, TheCellCompletesWithTheKindGiven) {
  for (CompletionKind kind :
       {CompletionKind::Finished, CompletionKind::WorkerReplaced, CompletionKind::ReplacementFailed}) {
    auto record = make();
    // The report is empty, so the completion kind is the one thing that differs between the
    // rounds.
    record_worker_exit(*record, {}, kind);
    const auto* completed = std::get_if<evaluation::Completed>(&record->state.completion);
    ASSERT_NE(completed, nullptr) << static_cast<int>(kind);
    EXPECT_EQ(completed->kind, kind);
  }
}

TEST_F(EvaluationWorkerExit, AFailedEvaluateRequestIsShownUnlessTheRecordWasTakenOverFirst) {
  auto record = make();
  // The builder looks at the record when it is called and stores the answer in force_notices, so a
  // later change of the record does not alter a report already built.
  output::WorkerExitReport marked = evaluation::evaluate_failure_notice(*record, "failed to send evaluate request");
  EXPECT_EQ(marked.message, "failed to send evaluate request");
  EXPECT_FALSE(marked.exit.has_value());
  EXPECT_FALSE(marked.state_lost);
  EXPECT_TRUE(marked.force_notices);

  record->state.superseded = true;
  output::WorkerExitReport unmarked = evaluation::evaluate_failure_notice(*record, "failed to send evaluate request");
  EXPECT_FALSE(unmarked.force_notices);

  // A notice marked before the takeover is still shown; one made after is not.
  record_worker_exit(*record, unmarked, CompletionKind::Finished);
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "");
  // The record is still superseded here, so the notice appears because of the mark it got earlier,
  // not because of the record's present state.
  record_worker_exit(*record, marked, CompletionKind::Finished);
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "[failed to send evaluate request]");

  auto poisoned = make();
  poison(*poisoned);
  // With a poisoned lock the notice comes out unmarked, the same as for a record that was taken
  // over.
  EXPECT_FALSE(evaluation::evaluate_failure_notice(*poisoned, "failed").force_notices);
}

TEST_F(EvaluationWorkerExit, APoisonedLockDropsTheReport) {
  auto record = make();
  tape.write("out\n");
  poison(*record);
  // Both state_lost and force_notices are set, either of which shows a notice on a healthy
  // superseded record, and still the poisoned lock keeps the report out.
  record_worker_exit(*record, {"worker crashed", output::WorkerExit::Exited{1}, true, true},
                     CompletionKind::WorkerReplaced);
  // The record stays as it was before the exit: still running and without a cut. Code that waits
  // for completion after such an exit can't count on this call to bring it.
  EXPECT_TRUE(std::holds_alternative<evaluation::Running>(record->state.completion));
  EXPECT_FALSE(record->state.output_cut.has_value());
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "out\n");
}

TEST_F(EvaluationSettledReply, ACompletedCellsReplyRunsThroughItsCutAndTheRestIsTheTapePart) {
  // The second and third arguments are replies that come out ahead of the cell's own output. The
  // first lacks a final newline and gets one, and the third is followed by the marker for idle
  // output.
  auto record = make(false, text_reply("[restarting worker]"), text_reply("printed by a timer\n"));
  tape.write("cell output\n");
  complete(record);
  // This is written after complete has set the cut, so it belongs to the tape part of the settled
  // reply.
  tape.write("printed after the cell\n");
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(rendered(settled->pending),
            "[restarting worker]\nprinted by a timer\n[output produced while idle]\ncell output\n");
  EXPECT_EQ(rendered(settled->tape), "printed after the cell\n");
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "");  // nothing is left behind or given twice
}

TEST_F(EvaluationSettledReply, ARunningCellsOutputIsSealedNow) {
  (void)output::open_cell_output(*tape.output, tape.make_log(), false);
  auto record = make(false, text_reply("[restarting worker]"));
  tape.write("so far");
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  // A running cell has no cut yet, so settling has to make one at this moment; the assertion makes
  // sure the test really takes that path.
  ASSERT_TRUE(settlement->still_running);
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(rendered(settled->pending), "[restarting worker]\nso far");
  // Everything printed so far went to the cell's part, which leaves the tape part with nothing to
  // show.
  EXPECT_FALSE(output::is_visible(settled->tape.preview));
  // Sealing the cell's output ends its log as well.
  EXPECT_FALSE(tape.output->lock()->cell_log.has_value());
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "");
}

TEST_F(EvaluationSettledReply, ACompletedCellGetsTheStatusItsPollWouldHaveGiven) {
  struct Case {
    const char* name;
    // Both replaced rows end in [idle], even right after a crash notice, whereas a failed
    // replacement with nothing to show ends in [done].
    CompletionKind kind;
    // Control matters for a finished cell that printed something: "out\n" becomes "out\n[done]"
    // with it and stays "out\n" without it. If nothing was printed, [done] appears either way, and
    // an error notice takes its place.
    bool control;
    const char* printed;
    output::WorkerExitReport exit;
    std::string expected;
  } cases[] = {
      {"replaced after a crash", CompletionKind::WorkerReplaced, false, "out\n", {"worker crashed", {}, false, false},
       "out\n[worker crashed]\n[idle]"},
      {"replaced, nothing shown", CompletionKind::WorkerReplaced, true, "", {}, "[idle]"},
      {"finished under control", CompletionKind::Finished, true, "out\n", {}, "out\n[done]"},
      {"finished under control, nothing shown", CompletionKind::Finished, true, "", {}, "[done]"},
      {"finished under control with an error", CompletionKind::Finished, true, "out\n",
       {"cell task failed", {}, false, false}, "out\n[cell task failed]"},
      {"finished, nothing shown", CompletionKind::Finished, false, "", {}, "[done]"},
      {"finished, output shown", CompletionKind::Finished, false, "out\n", {}, "out\n"},
      {"no replacement, nothing shown", CompletionKind::ReplacementFailed, true, "", {}, "[done]"},
      {"no replacement after a crash", CompletionKind::ReplacementFailed, true, "",
       {"worker crashed", {}, false, false}, "[worker crashed]"},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto record = make(c.control);
    tape.write(c.printed);
    // The exit is recorded directly because this call takes the completion kind, which the rows
    // need to vary.
    record_worker_exit(*record, c.exit, c.kind);
    Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
    ASSERT_TRUE(settlement.has_value()) << c.name;
    ASSERT_EQ(settlement->completion_kind, c.kind) << c.name;
    Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
    ASSERT_TRUE(settled.has_value()) << c.name;
    EXPECT_EQ(rendered(settled->pending), c.expected) << c.name;
  }
}

TEST_F(EvaluationSettledReply, AnErrorThatShowsNothingGetsNoDone) {
  output::Response failed;
  // The flag is set while the text stays empty, a failure that a check for visible output alone
  // would miss.
  failed.is_error = true;
  auto record = make(/*begun_under_control=*/false, std::move(failed));
  record_worker_exit(*record, {}, CompletionKind::Finished);
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());
  // Without the flag this reply would read [done], like the "finished, nothing shown" row above,
  // and a failure would look like a success.
  EXPECT_TRUE(settled->pending.is_error);
  EXPECT_EQ(rendered(settled->pending), "");
}

TEST_F(EvaluationSettledReply, AReplyAlreadyTakenGetsNoStatus) {
  auto record = make(/*begun_under_control=*/true);
  complete(record);
  // This poll takes the final reply and the write below acknowledges it, so the record counts as
  // delivered before the restart reserves it.
  Result<PollOutcome> done = poll_once(record, false);
  ASSERT_TRUE(done.has_value());
  evaluation::testing::written(std::move(done->reply));
  tape.write("printed later\n");
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  // The empty kind is how the settlement tells that no status is due. The record began under
  // control, so a kind of Finished would have added [done].
  EXPECT_FALSE(settlement->completion_kind.has_value());
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());
  // The later text lands in the pending part here, unlike the undelivered cell above, whose later
  // output went to the tape part.
  EXPECT_EQ(rendered(settled->pending), "printed later\n");
}

TEST_F(EvaluationSettledReply, AReplyThatCameBackComesFirstOnALineOfItsOwn) {
  auto record = make();
  tape.write("part one");
  Result<PollOutcome> running = poll_once(record, true);
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->kind, PollOutcome::Kind::Running);
  evaluation::testing::write_failed(std::move(running->reply));
  // The guard is a temporary that dies with this statement, which frees the record from the claim
  // again.
  ASSERT_TRUE(evaluation::claim_poll(record).has_value());  // the claim reads the acknowledgment
  tape.write("part two");
  complete(record);
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  ASSERT_TRUE(settlement->reclaimed_reply.has_value());
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());
  // "part one" was written without a newline, so one is put between it and the rest; joined
  // directly the text would read "part onepart two".
  EXPECT_EQ(rendered(settled->pending), "part one\npart two");
  // Settling moves the returned reply out of the settlement and clears the field, so the same text
  // can't be used a second time.
  EXPECT_FALSE(settlement->reclaimed_reply.has_value());
}

TEST_F(EvaluationSettledReply, APoisonedLockIsReported) {
  auto record = make();
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  // The lock is poisoned after the reservation, which needs it intact, so the error comes from
  // settling itself.
  poison(*record);
  EXPECT_EQ(error_of(settle_evaluation_reply(*settlement, *tape.output)), evaluation::kStateLockPoisoned);
}

TEST_F(EvaluationParkedReply, WithoutAWaiterTheReplyComesBackUnchanged) {
  auto record = make();
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  // No poll claim was taken, so nobody would pick up a parked reply and the caller gets it back at
  // once.
  ParkedReply parked = park_reply_for_acknowledgment(*record, text_reply("restart reply\n"));
  output::Response* back = std::get_if<output::Response>(&parked);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rendered(*back), "restart reply\n");
  // The reply must come back without a target, since park_reply_for_acknowledgment accepts no
  // reply that already has one.
  EXPECT_TRUE(back->target.is_none());
  EXPECT_FALSE(back->is_error);
  EXPECT_FALSE(record->state.restart_reply.has_value());
}

TEST_F(EvaluationParkedReply, TheWaitersNextPollReturnsItAndItsWriteIsAcknowledged) {
  auto record = make();
  tape.write("running\n");
  // The claim has to come before the restart takes the record, because a claim on a superseded
  // record is refused. It is held to the end of the test and stands for the waiter.
  Result<PollGuard> claim = evaluation::claim_poll(record);
  ASSERT_TRUE(claim.has_value());
  Result<evaluation::EvaluationSettlement> settlement = evaluation::reserve_for_restart(record);
  ASSERT_TRUE(settlement.has_value());
  EXPECT_TRUE(settlement->polled);
  Result<SettledReply> settled = settle_evaluation_reply(*settlement, *tape.output);
  ASSERT_TRUE(settled.has_value());

  std::uint64_t seen = record->changed.generation();
  ParkedReply parked = park_reply_for_acknowledgment(*record, std::move(settled->pending));
  auto* receiver = std::get_if<output::AcknowledgmentChannel::Receiver>(&parked);
  ASSERT_NE(receiver, nullptr);
  // Parking moves the generation on, which lets a waiter that remembers the old value notice that
  // there is something to fetch.
  EXPECT_GT(record->changed.generation(), seen);
  EXPECT_FALSE(acknowledged(*receiver).has_value());  // nothing is settled yet

  Result<PollOutcome> outcome = evaluation::poll_progress(*record, false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, PollOutcome::Kind::RestartReply);
  EXPECT_EQ(rendered(outcome->reply), "running\n");
  EXPECT_TRUE(outcome->reply.target.is_acknowledgment());
  // The restart reply is handed out once; a second poll on the same record finds nothing and is
  // told to wait.
  Result<PollOutcome> again = evaluation::poll_progress(*record, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, PollOutcome::Kind::Wait);

  // The acknowledgment target travels with the reply, so writing it is what puts the item on the
  // channel.
  evaluation::testing::written(std::move(outcome->reply));
  std::optional<std::optional<output::Response>> item = acknowledged(*receiver);
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->has_value());
}

TEST_F(EvaluationParkedReply, AWaiterThatLetsGoWithoutPollingHandsItBack) {
  auto record = make();
  // The receiver is declared outside the block so that it outlives the claim and can show what the
  // claim's end puts on the channel.
  std::optional<output::AcknowledgmentChannel::Receiver> receiver;
  {
    Result<PollGuard> claim = evaluation::claim_poll(record);
    ASSERT_TRUE(claim.has_value());
    ASSERT_TRUE(evaluation::reserve_for_restart(record).has_value());
    ParkedReply parked = park_reply_for_acknowledgment(*record, text_reply("restart reply\n"));
    ASSERT_TRUE(std::holds_alternative<output::AcknowledgmentChannel::Receiver>(parked));
    receiver = std::move(std::get<output::AcknowledgmentChannel::Receiver>(parked));
  }
  // Dropping the guard both frees the record and sends the unread reply back, so a waiter that
  // gives up does not lose it.
  EXPECT_FALSE(record->state.polled);
  std::optional<std::optional<output::Response>> item = acknowledged(*receiver);
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(rendered(**item), "restart reply\n");
}

TEST_F(EvaluationParkedReply, ALaterReplyReplacesAnEarlierOneWhichGoesBack) {
  auto record = make();
  Result<PollGuard> claim = evaluation::claim_poll(record);
  ASSERT_TRUE(claim.has_value());
  ASSERT_TRUE(evaluation::reserve_for_restart(record).has_value());
  ParkedReply first = park_reply_for_acknowledgment(*record, text_reply("first\n"));
  // One reply can be parked at a time. The second takes the place of the first, whose own receiver
  // then gets "first\n" back while the next poll returns "second\n".
  ParkedReply second = park_reply_for_acknowledgment(*record, text_reply("second\n"));
  ASSERT_TRUE(std::holds_alternative<output::AcknowledgmentChannel::Receiver>(first));
  ASSERT_TRUE(std::holds_alternative<output::AcknowledgmentChannel::Receiver>(second));
  std::optional<std::optional<output::Response>> item =
      acknowledged(std::get<output::AcknowledgmentChannel::Receiver>(first));
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(rendered(**item), "first\n");
  Result<PollOutcome> outcome = evaluation::poll_progress(*record, false);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, PollOutcome::Kind::RestartReply);
  EXPECT_EQ(rendered(outcome->reply), "second\n");
}

TEST_F(EvaluationParkedReply, AReplyThatAlreadyHasATargetBreaksAnInvariant) {
  auto record = make();
  Result<PollGuard> claim = evaluation::claim_poll(record);
  ASSERT_TRUE(claim.has_value());
  output::Response targeted = text_reply("headed for the recovery slot\n");
  // This fills the reply's one target, so parking can't add an acknowledgment to it.
  output::set_recovery_target(targeted, tape.output);
  EXPECT_EQ(violation_of([&] { (void)park_reply_for_acknowledgment(*record, std::move(targeted)); }),
            "a response can carry only one acknowledgment");
  // The violation leaves the state lock poisoned, and that error is reported even though the
  // record is also still claimed.
  EXPECT_EQ(error_of(evaluation::claim_poll(record)), evaluation::kStateLockPoisoned);
}

TEST_F(EvaluationParkedReply, APoisonedLockHandsTheReplyBackWithTheError) {
  auto record = make();
  // The flag is set by hand to make it look as if a waiter exists; otherwise the reply would come
  // back for lack of one and the test would say nothing about the lock.
  record->state.polled = true;
  poison(*record);
  ParkedReply parked = park_reply_for_acknowledgment(*record, text_reply("restart reply\n"));
  output::Response* back = std::get_if<output::Response>(&parked);
  ASSERT_NE(back, nullptr);
  // The error text is added after the reply rather than replacing it, so the caller can still
  // deliver the original words.
  EXPECT_EQ(rendered(*back), "restart reply\nworker evaluation state lock poisoned");
  EXPECT_TRUE(back->is_error);
  EXPECT_FALSE(record->state.restart_reply.has_value());
}

TEST_F(EvaluationInterruptRefusal, TheClaimIsReturnedToBeWaitedOn) {
  auto record = make();
  for (bool with_cell : {true, false}) {
    {
      // The result owns the claim, so it lives in an inner block. Leaving the block releases the
      // record, and the second round depends on that to claim it again.
      auto result = refuse_cell_interrupt_pending(tape.output, record, with_cell);
      auto* wait = std::get_if<InterruptedWait>(&result);
      ASSERT_NE(wait, nullptr) << with_cell;
      EXPECT_EQ(wait->with_cell, with_cell);
      EXPECT_EQ(wait->claim.evaluation(), record);
      EXPECT_TRUE(record->state.polled);
    }
    EXPECT_FALSE(record->state.polled) << with_cell;
  }
}

TEST_F(EvaluationInterruptRefusal, ARefusedClaimIsAnErrorReplyHeadedForTheRecoverySlot) {
  struct Case {
    const char* name;
    // Each setup changes one thing on a new record, so the message can be traced to that one
    // condition.
    std::function<void(Evaluation&)> setup;
    std::string expected;
  } cases[] = {
      {"another send waits", [](Evaluation& e) { e.state.polled = true; },
       "worker evaluation is already being polled"},
      {"a restart took the record", [](Evaluation& e) { e.state.superseded = true; },
       "session restart began before this send could wait"},
      {"the final reply was written", [](Evaluation& e) { e.state.reply_taken = true; },
       "evaluation response was already delivered"},
      {"a poisoned lock", [](Evaluation& e) { poison(e); }, "worker evaluation state lock poisoned"},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto record = make();
    c.setup(*record);
    {
      // The pointer itself is passed, not the output behind it as in the settle calls, and the
      // refusal's target leads back to that output.
      auto result = refuse_cell_interrupt_pending(tape.output, record, true);
      output::Response* reply = std::get_if<output::Response>(&result);
      ASSERT_NE(reply, nullptr) << c.name;
      EXPECT_EQ(rendered(*reply), c.expected) << c.name;
      EXPECT_TRUE(reply->is_error) << c.name;
      EXPECT_TRUE(reply->target.is_recovery_slot()) << c.name;
    }
    // Never written, the refusal waits in the recovery slot for the next reply.
    EXPECT_EQ(rendered(output::take_output(*tape.output)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvick::worker_client::evaluation
