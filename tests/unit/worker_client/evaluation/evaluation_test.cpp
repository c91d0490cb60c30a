// A cell's evaluation record: the poll claim, stdin, input requests,
// completion, what each poll answers, the acknowledgment of handed-out
// replies, restart and interrupt takeover, and a poisoned lock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "evaluation_fixture.hpp"
#include "worker_client/evaluation/reply_settlement.hpp"
#include "output/merge.hpp"

namespace tarvick::worker_client::evaluation {
namespace {

using namespace std::chrono_literals;
using output::Response;
using testing::error_of;
using testing::rendered;
using testing::StdinLog;
using testing::text_reply;
using testing::violation_of;
using Kind = PollOutcome::Kind;

// Drives a cell's evaluation record through its life without a real worker: the tests call what a
// worker, a send, a restart or an interrupt would call, then check the state and the PollOutcome.
// Output goes to the fixture's tape, and grace tasks are collected and run by hand. A reply handed
// out by a poll stays pending until the test settles it with written or write_failed, and until
// then the next claim_poll is refused. The classes add nothing to the fixture and just group the
// tests by name.
class EvaluationClaim : public testing::EvaluationTest {};
class EvaluationStdin : public testing::EvaluationTest {};
class EvaluationInput : public testing::EvaluationTest {};
class EvaluationCompletion : public testing::EvaluationTest {};
class EvaluationPoll : public testing::EvaluationTest {};
class EvaluationDelivery : public testing::EvaluationTest {};
class EvaluationRestart : public testing::EvaluationTest {};
class EvaluationInterrupt : public testing::EvaluationTest {};
class EvaluationPoison : public testing::EvaluationTest {};

TEST_F(EvaluationClaim, RefusalsComeInTheirOrder) {
  enum class Ack { None, Pending, Stopped };
  // Every row also meets the conditions of all the refusals after it, so only
  // the order of the checks decides which message comes back.
  struct Case {
    // In the "restart took the record" row, for example, superseded and polled are both true, so
    // two refusals apply; the restart message must win because that check comes first.
    const char* name;
    Ack ack;
    bool reply_taken;
    bool superseded;
    bool polled;
    const char* expected;
  } cases[] = {
      {"acknowledgment ended without a word", Ack::Stopped, true, true, true,
       "previous send response delivery acknowledgment stopped"},
      {"previous write pending", Ack::Pending, true, true, true, "previous send response delivery is still pending"},
      {"final reply written", Ack::None, true, true, true, "evaluation response was already delivered"},
      {"restart took the record", Ack::None, false, true, true, "session restart began before this send could wait"},
      {"another send polls", Ack::None, false, false, true, "worker evaluation is already being polled"},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    // Declared outside the condition so that it lives to the end of the row: in the Pending row
    // the write must still be open when claim_poll looks at it.
    Response handed_out = text_reply("handed out\n");
    if (c.ack != Ack::None) await_delivery(evaluation->state, handed_out);
    // Taking the target out and dropping it ends the acknowledgment without saying whether the
    // reply was written or came back. claim_poll must tell this apart from a write that is still
    // under way.
    if (c.ack == Ack::Stopped) (void)handed_out.target.take();
    evaluation->state.reply_taken = c.reply_taken;
    evaluation->state.superseded = c.superseded;
    evaluation->state.polled = c.polled;
    EXPECT_EQ(error_of(claim_poll(evaluation)), c.expected) << c.name;
    // A refusal leaves the flag as it was. Clearing it would free a claim that another send holds,
    // and setting it would block the record with no guard left to release it.
    EXPECT_EQ(evaluation->state.polled, c.polled) << c.name;
  }
}

TEST_F(EvaluationClaim, OneSendHoldsTheClaimUntilItLetsGo) {
  auto evaluation = make();
  {
    Result<PollGuard> first = claim_poll(evaluation);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->evaluation(), evaluation);
    EXPECT_TRUE(evaluation->state.polled);
    // The refused claim returns no guard, so nothing is released when its result is dropped and
    // the first claim stays in force.
    EXPECT_EQ(error_of(claim_poll(evaluation)), "worker evaluation is already being polled");
    // Moving passes the claim on without a release in between. Both guard objects are destroyed at
    // the end of the block, the emptied one included, and the record is free after that.
    PollGuard moved = std::move(*first);
    EXPECT_TRUE(evaluation->state.polled);
  }
  EXPECT_FALSE(evaluation->state.polled);
  // The guard in this temporary lets go at the end of the statement, which is why the same record
  // can be claimed again below.
  EXPECT_TRUE(claim_poll(evaluation).has_value());

  // A guard given another claim lets go of the one it held.
  auto other = make();
  Result<PollGuard> held = claim_poll(evaluation);
  Result<PollGuard> other_claim = claim_poll(other);
  ASSERT_TRUE(held.has_value() && other_claim.has_value());
  *held = std::move(*other_claim);
  // The assignment releases the old claim and takes over the new one in one step, so the first
  // record is free while the second stays claimed through the same guard object.
  EXPECT_FALSE(evaluation->state.polled);
  EXPECT_TRUE(other->state.polled);
  EXPECT_EQ(held->evaluation(), other);
}

TEST_F(EvaluationClaim, LettingGoHandsALeftRestartReplyBackToItsTarget) {
  auto evaluation = make();
  std::uint64_t seen = 0;
  {
    Result<PollGuard> claim = claim_poll(evaluation);
    ASSERT_TRUE(claim.has_value());
    Response left = text_reply("restart reply nobody polled\n");
    // The recovery target says where the text goes if nobody takes the reply. Here it is the
    // record's own tape, so take_output can find the text again after the guard is gone.
    output::set_recovery_target(left, tape.output);
    evaluation->state.restart_reply = std::move(left);
    // Read while the claim is still held, so that the comparison after the block measures what the
    // release itself did.
    seen = evaluation->changed.generation();
  }
  EXPECT_FALSE(evaluation->state.polled);
  EXPECT_FALSE(evaluation->state.restart_reply.has_value());
  // Letting go counts as a change of the record: a waiter that remembered the earlier generation
  // can tell that it has to look again.
  EXPECT_GT(evaluation->changed.generation(), seen);
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "restart reply nobody polled\n");
}

TEST_F(EvaluationStdin, BufferedStdinGoesOutAsOnePieceOnAttach) {
  auto evaluation = make();
  StdinLog log;
  ASSERT_TRUE(write_stdin(*evaluation, "first\n").has_value());
  ASSERT_TRUE(write_stdin(*evaluation, "").has_value());
  ASSERT_TRUE(write_stdin(*evaluation, "second\n").has_value());
  EXPECT_FALSE(evaluation->state.input_request.has_value());  // stdin alone asks for nothing
  // Until a sender is attached, stdin gathers in pending_stdin. The attach joins "first\n", "" and
  // "second\n" into one piece, sends it and empties the buffer, so that the same text is not sent
  // twice.
  ASSERT_TRUE(attach_stdin_sender(*evaluation, log.sender()).has_value());
  EXPECT_EQ(log.sent, (std::vector<std::string>{"first\nsecond\n"}));
  EXPECT_TRUE(evaluation->state.pending_stdin.empty());

  ASSERT_TRUE(write_stdin(*evaluation, "third\n").has_value());
  // With a sender attached, an empty write succeeds but sends no piece, so the log keeps two
  // entries and not three.
  ASSERT_TRUE(write_stdin(*evaluation, "").has_value());
  EXPECT_EQ(log.sent, (std::vector<std::string>{"first\nsecond\n", "third\n"}));
}

TEST_F(EvaluationStdin, ASecondAttachIsRefusedAndTheFirstSenderStays) {
  auto evaluation = make();
  StdinLog first;
  StdinLog second;
  ASSERT_TRUE(attach_stdin_sender(*evaluation, first.sender()).has_value());
  EXPECT_TRUE(first.sent.empty());  // nothing was buffered, so nothing is sent
  EXPECT_EQ(error_of(attach_stdin_sender(*evaluation, second.sender())),
            "worker stdin was already attached to this evaluation");
  // The write after the refusal shows which sender the record kept: "x\n" arrives in the first log
  // and the second stays empty.
  ASSERT_TRUE(write_stdin(*evaluation, "x\n").has_value());
  EXPECT_EQ(first.sent, (std::vector<std::string>{"x\n"}));
  EXPECT_TRUE(second.sent.empty());
}

TEST_F(EvaluationStdin, AStoppedCommandWriterIsReported) {
  auto attached = make();
  ASSERT_TRUE(attach_stdin_sender(*attached, testing::stopped_writer()).has_value());
  // The sender's own error is passed on unchanged as the result of write_stdin.
  EXPECT_EQ(error_of(write_stdin(*attached, "x\n")), "worker relay command writer stopped");

  // Flushing buffered stdin into a stopped writer fails the attach, and the
  // writer is not kept: the record still takes a working one.
  auto buffered = make();
  ASSERT_TRUE(write_stdin(*buffered, "x\n").has_value());
  // The buffer holds "x\n", so this attach has to send at once and meets the stopped writer. With
  // an empty buffer nothing would be sent, as in the attach above, and the attach would succeed.
  EXPECT_EQ(error_of(attach_stdin_sender(*buffered, testing::stopped_writer())), "worker relay command writer stopped");
  StdinLog log;
  EXPECT_TRUE(attach_stdin_sender(*buffered, log.sender()).has_value());
  ASSERT_TRUE(write_stdin(*buffered, "y\n").has_value());
  // Looks at the last piece alone, so the test leaves open whether the "x\n" of the failed attach
  // is sent again before it.
  EXPECT_EQ(log.sent.back(), "y\n");
}

// Past that instant a poll answers "waiting for stdin", unless the worker
// was sent a whole line: it reads the line however long that takes.
TEST_F(EvaluationInput, EachRequestSetsTheInstantAWaitingSendAnswersFrom) {
  // Each row prepares a record, runs one action that sets input_request, and checks two things:
  // how far from now the instant lies, and what a poll answers once it has passed.
  struct Case {
    const char* name;
    std::function<void(Evaluation&)> before;
    std::function<Result<void>(Evaluation&)> action;
    // The distance from the action to the instant. 10ms leaves the worker time to read; 0ms
    // applies to an inherited request with nothing buffered, where there is no input to wait for.
    Clock::duration offset;
    Kind past_the_instant;
  } cases[] = {
      {"a request gives the worker time to read", [](Evaluation&) {},
       [](Evaluation& e) { return record_input_requested(e, "> "); }, 10ms, Kind::WaitingForStdin},
      {"stdin moves an old request on",
       [](Evaluation& e) {
         ASSERT_TRUE(record_input_requested(e, "> ").has_value());
         // Moves the request an hour back, so an instant near now can come from nothing but the
         // stdin write that follows.
         e.state.input_request = Clock::now() - 1h;
       },
       [](Evaluation& e) { return write_stdin(e, "42\n"); }, 10ms, Kind::Wait},
      {"an inherited request without stdin answers at once", [](Evaluation&) {},
       [](Evaluation& e) { return inherit_input_request(e); }, 0ms, Kind::WaitingForStdin},
      // An idle callback that was reading a line when the cell came in.
      {"an inherited request with a buffered line waits",
       [](Evaluation& e) { ASSERT_TRUE(write_stdin(e, "1\n").has_value()); },
       [](Evaluation& e) { return inherit_input_request(e); }, 10ms, Kind::Wait},
      {"an inherited request with part of a line buffered",
       [](Evaluation& e) { ASSERT_TRUE(write_stdin(e, "1").has_value()); },
       [](Evaluation& e) { return inherit_input_request(e); }, 10ms, Kind::WaitingForStdin},
  };
  for (const Case& c : cases) {
    // Replaced before make(), since the record is given the tape that the fixture holds at that
    // moment. A fresh one keeps the prompt notices of earlier rows out of this one.
    tape.output = output::new_worker_output();
    auto evaluation = make();
    c.before(*evaluation);
    // The action reads the clock somewhere between these two readings, so the instant must lie
    // from earliest + offset to latest + offset. This needs no tolerance, however slow the machine
    // is.
    Clock::time_point earliest = Clock::now();
    ASSERT_TRUE(c.action(*evaluation).has_value()) << c.name;
    Clock::time_point latest = Clock::now();
    ASSERT_TRUE(evaluation->state.input_request.has_value()) << c.name;
    EXPECT_GE(*evaluation->state.input_request, earliest + c.offset) << c.name;
    EXPECT_LE(*evaluation->state.input_request, latest + c.offset) << c.name;

    // The settle time passes.
    evaluation->state.input_request = Clock::now() - 1ms;
    Result<PollOutcome> past = poll_once(evaluation, false);
    ASSERT_TRUE(past.has_value()) << c.name;
    EXPECT_EQ(past->kind, c.past_the_instant) << c.name;
    // Wait hands out nothing, so there is no reply to settle.
    if (past->kind != Kind::Wait) testing::written(std::move(past->reply));
  }
}

TEST_F(EvaluationInput, APollAnswersWaitingForStdinOnceTheInstantPassed) {
  struct Case {
    const char* name;
    bool worker_failed;
    Clock::duration from_now;
    // True when the caller has no time left. With the instant still an hour away, the poll then
    // answers WaitingForStdin at once instead of WaitAtMost.
    bool final;
    Kind expected;
  } cases[] = {
      {"before the instant", false, 1h, false, Kind::WaitAtMost},
      {"the caller's time is up first", false, 1h, true, Kind::WaitingForStdin},
      {"after the instant", false, -1s, false, Kind::WaitingForStdin},
      {"failed worker, before the instant", true, 1h, false, Kind::WaitAtMost},
      {"failed worker, after the instant", true, -1s, false, Kind::WaitingForStdin},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make();
    tape.write("Name? ");
    // A failed worker does not change the rule for a request that is set: the two rows with
    // WorkerFailed expect the same kinds as the running rows with the same instant.
    if (c.worker_failed) evaluation->state.completion = WorkerFailed{};
    evaluation->state.input_request = Clock::now() + c.from_now;
    Result<PollOutcome> outcome = poll_once(evaluation, c.final);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->kind, c.expected) << c.name;
    if (c.expected == Kind::WaitAtMost) {
      // The wait is what remains until the instant. The lower bound allows a minute for the steps
      // between setting it and polling; the upper bound is the full hour that was set.
      EXPECT_GT(outcome->wait, 59min) << c.name;
      EXPECT_LE(outcome->wait, 1h) << c.name;
    } else {
      EXPECT_EQ(rendered(outcome->reply), "Name? ") << c.name;
      // An answer that is handed out has an acknowledgment as its target, through which the record
      // learns whether it was written or came back.
      EXPECT_TRUE(outcome->reply.target.is_acknowledgment()) << c.name;
    }
  }
}

TEST_F(EvaluationInput, ARequestIsAnsweredAfterItsSettleTimeAndEndsWhenReceived) {
  auto evaluation = make();
  tape.write("Name");
  ASSERT_TRUE(record_input_requested(*evaluation, "> ").has_value());
  // The extra 20 ms put the poll clearly after the instant that record_input_requested set.
  std::this_thread::sleep_for(kInputSettleTime + 20ms);
  Result<PollOutcome> asked = poll_once(evaluation, false);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->kind, Kind::WaitingForStdin);
  // The tape held "Name" without a line end, so one is put in before the notice, which starts on a
  // line of its own.
  EXPECT_EQ(rendered(asked->reply), "Name\n[input requested: \"> \"]\n");
  testing::written(std::move(asked->reply));

  ASSERT_TRUE(record_input_received(*evaluation).has_value());
  EXPECT_FALSE(evaluation->state.input_request.has_value());
  EXPECT_TRUE(ensure_no_input_request(*evaluation).has_value());
  // With the request gone and the cell still running, the same poll that answered before now finds
  // nothing to say and waits.
  Result<PollOutcome> after = poll_once(evaluation, false);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->kind, Kind::Wait);
}

// The worker says it read its line only once it has read it, which on a busy
// machine comes long after the settle time. The racy order: the part that
// completes the line goes out, the settle time passes, and only then does the
// worker's `input_received` arrive. A poll in between must wait for the
// worker, not answer "waiting for stdin": that answer makes the caller send
// the line again, and the copy then answers the next prompt.
TEST_F(EvaluationInput, ALineMadeWholeByItsLastPartIsWaitedForUntilTheWorkerReadsIt) {
  // whole_at is the index of the part after which the worker has a complete line to read. For
  // {"a", "b", "\n"} it is 2: the polls after parts 0 and 1 answer WaitingForStdin, and the one
  // after part 2 waits.
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    /// The part that makes the line whole.
    std::size_t whole_at;
  } cases[] = {
      {"whole", {"a\n"}, 0},
      {"two parts", {"a", "\n"}, 1},
      {"three parts", {"a", "b", "\n"}, 2},
      {"the last part ends one line and begins the next", {"a", "\nb"}, 1},
      // The next line begun before the worker read the first: the line it
      // reads is still whole.
      {"a part after the one that ended the line", {"a\n", "b"}, 0},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make();
    StdinLog log;
    // Attached before any part is written, so each part goes straight to the worker and none of
    // them is buffered.
    ASSERT_TRUE(attach_stdin_sender(*evaluation, log.sender()).has_value()) << c.name;
    ASSERT_TRUE(record_input_requested(*evaluation, "p? ").has_value()) << c.name;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      ASSERT_TRUE(write_stdin(*evaluation, c.parts[i]).has_value()) << c.name;
      // Sleeping past the settle time after each part takes the clock out of the question: what is
      // left to decide the answer is whether a whole line was sent.
      std::this_thread::sleep_for(kInputSettleTime + 20ms);
      Result<PollOutcome> early = poll_once(evaluation, false);
      ASSERT_TRUE(early.has_value()) << c.name;
      if (i < c.whole_at) {
        // Part of a line: the worker still waits, and says nothing until
        // the rest comes.
        EXPECT_EQ(early->kind, Kind::WaitingForStdin) << c.name << ", part " << i;
        // Settles the reply before the next part, since a pending write would make the next poll's
        // claim fail.
        testing::written(std::move(early->reply));
      } else {
        EXPECT_EQ(early->kind, Kind::Wait) << c.name;
      }
    }
    // Even with the caller's time up the answer is Running, not WaitingForStdin: the line is
    // already on its way, and asking for stdin would bring a second copy of it.
    Result<PollOutcome> timed_out = poll_once(evaluation, true);
    ASSERT_TRUE(timed_out.has_value()) << c.name;
    EXPECT_EQ(timed_out->kind, Kind::Running) << c.name;
    testing::written(std::move(timed_out->reply));

    // Has to come before complete(), which first asserts that no input request is outstanding.
    ASSERT_TRUE(record_input_received(*evaluation).has_value()) << c.name;
    tape.write("[1] \"got a\"\n");
    complete(evaluation);
    Result<PollOutcome> done = poll_once(evaluation, false);
    ASSERT_TRUE(done.has_value()) << c.name;
    EXPECT_EQ(done->kind, Kind::Done) << c.name;
    // The prompt notice is missing here because an earlier answer already took it from the tape;
    // the last reply holds what was written since.
    EXPECT_EQ(rendered(done->reply), "[1] \"got a\"\n") << c.name;
    // The pieces are joined before the comparison, so the check covers the bytes and their order
    // but not how they were divided.
    std::string sent;
    for (const std::string& piece : log.sent) sent += piece;
    std::string expected;
    for (const std::string& part : c.parts) expected += part;
    EXPECT_EQ(sent, expected) << c.name;
  }
}

// A new request after a line was read starts the settle rule again: the rest
// of what was sent holds no whole line, so the worker waits for one.
TEST_F(EvaluationInput, ANewRequestAfterAWholeLineWaitsForStdinAgain) {
  auto evaluation = make();
  StdinLog log;
  ASSERT_TRUE(attach_stdin_sender(*evaluation, log.sender()).has_value());
  ASSERT_TRUE(record_input_requested(*evaluation, "1> ").has_value());
  ASSERT_TRUE(write_stdin(*evaluation, "a\nb").has_value());
  ASSERT_TRUE(record_input_received(*evaluation).has_value());
  // Accepted because record_input_received ended the first request; with that one still open, this
  // call would be refused.
  ASSERT_TRUE(record_input_requested(*evaluation, "2> ").has_value());
  std::this_thread::sleep_for(kInputSettleTime + 20ms);
  Result<PollOutcome> asked = poll_once(evaluation, false);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->kind, Kind::WaitingForStdin);
  testing::written(std::move(asked->reply));
}

TEST_F(EvaluationInput, ThePromptIsShownAsAJsonString) {
  // Quotes, backslashes, newlines and tabs are escaped, so a line break in the prompt cannot split
  // the notice: it appears as a backslash and an n. The é is passed through as it is, and an empty
  // prompt still shows its pair of quotes.
  struct Case {
    std::string prompt;
    std::string expected;
  } cases[] = {
      {"> ", "[input requested: \"> \"]\n"},
      {"", "[input requested: \"\"]\n"},
      {"say \"yes\" or \\no\\", "[input requested: \"say \\\"yes\\\" or \\\\no\\\\\"]\n"},
      {"line\nnext\t", "[input requested: \"line\\nnext\\t\"]\n"},
      {"café> ", "[input requested: \"café> \"]\n"},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make();
    // The notice goes onto the tape when the request is recorded, so it can be read back without a
    // poll.
    ASSERT_TRUE(record_input_requested(*evaluation, c.prompt).has_value()) << c.prompt;
    EXPECT_EQ(rendered(output::take_output(*tape.output)), c.expected) << c.prompt;
  }
}

TEST_F(EvaluationInput, RequestsThatDoNotFitTheRecordAreRefused) {
  // The steps are lambdas of one shape, so a row can use the same call as its preparation or as
  // the action that is refused.
  auto request = [](Evaluation& e) { return record_input_requested(e, "> "); };
  auto inherit = [](Evaluation& e) { return inherit_input_request(e); };
  auto received = [](Evaluation& e) { return record_input_received(e); };
  auto ensure = [](Evaluation& e) { return ensure_no_input_request(e); };
  auto nothing = [](Evaluation&) -> Result<void> { return {}; };
  // Leaves a record whose request has come and gone. A further input_received must then be refused
  // with the same message as on a record that was never asked.
  auto answered = [](Evaluation& e) -> Result<void> {
    if (Result<void> asked = record_input_requested(e, "> "); !asked) return asked;
    return record_input_received(e);
  };
  struct Case {
    const char* name;
    std::function<Result<void>(Evaluation&)> before;
    std::function<Result<void>(Evaluation&)> action;
    const char* expected;
  } cases[] = {
      {"a second request", request, request, "worker requested new input before receiving prior input"},
      {"a request over an inherited one", inherit, request, "worker requested new input before receiving prior input"},
      {"an inherited request over one", request, inherit, "worker evaluation already has an outstanding input request"},
      {"input received unasked", nothing, received, "worker reported received input without requesting it"},
      {"input received twice", answered, received, "worker reported received input without requesting it"},
      {"completion while input is asked for", request, ensure, "worker completed with an outstanding input request"},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make();
    ASSERT_TRUE(c.before(*evaluation).has_value()) << c.name;
    (void)output::take_output(*tape.output);
    // The notice written by the preparation was drained just above, so text found on the tape
    // after this call could come from the refused action alone.
    EXPECT_EQ(error_of(c.action(*evaluation)), c.expected) << c.name;
    EXPECT_EQ(rendered(output::take_output(*tape.output)), "") << c.name << ": a refusal adds nothing to the tape";
  }
}

TEST_F(EvaluationCompletion, OutputDuringTheGraceBelongsToTheCell) {
  auto evaluation = make();
  tape.write("result\n");
  // This request and the reply_taken flag are set by hand so that the checks below can show
  // begin_completion_grace clearing both.
  evaluation->state.input_request = Clock::now();
  evaluation->state.reply_taken = true;
  // The deadline is computed between the two clock readings, which gives exact bounds for it
  // without a tolerance.
  Clock::time_point earliest = Clock::now();
  begin_completion_grace(evaluation);
  Clock::time_point latest = Clock::now();
  EXPECT_FALSE(evaluation->state.input_request.has_value());  // completion ends any request
  EXPECT_FALSE(evaluation->state.reply_taken);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_GE(scheduled[0].deadline, earliest + kCompletionGrace);
  EXPECT_LE(scheduled[0].deadline, latest + kCompletionGrace);
  const Grace* grace = std::get_if<Grace>(&evaluation->state.completion);
  ASSERT_NE(grace, nullptr);
  // The record and the scheduled task must agree on the deadline. If the task ran before the
  // record's own deadline, finish_completion_grace would leave the grace in place.
  EXPECT_EQ(grace->deadline, scheduled[0].deadline);
  // A cell in its grace no longer counts as running, although its output may still grow and no
  // final reply can be given yet.
  EXPECT_FALSE(is_running(*evaluation).value());

  // A waiter during the grace sleeps out the rest, even when its own time is up.
  for (bool final : {false, true}) {
    Result<PollOutcome> outcome = poll_once(evaluation, final);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, Kind::WaitAtMost) << final;
    EXPECT_LE(outcome->wait, kCompletionGrace) << final;
    EXPECT_GE(outcome->wait, Clock::duration::zero()) << final;
  }

  // Written after completion was reported but before the grace task ran. The output cut is set
  // when that task finishes the grace, so this line falls before it and belongs to the cell.
  tape.write("trailing line\n");
  run_scheduled();
  ASSERT_TRUE(std::holds_alternative<Completed>(evaluation->state.completion));
  EXPECT_EQ(std::get<Completed>(evaluation->state.completion).kind, CompletionKind::Finished);
  // Marks where the cell's output ends on the tape. The final poll takes the output up to this
  // point and uses the cut up, which is why it is gone at the end of the test.
  EXPECT_TRUE(evaluation->state.output_cut.has_value());
  Result<PollOutcome> done = poll_once(evaluation, false);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, Kind::Done);
  EXPECT_EQ(rendered(done->reply), "result\ntrailing line\n");
  EXPECT_TRUE(done->reply.target.is_acknowledgment());
  EXPECT_TRUE(evaluation->state.reply_taken);
  EXPECT_FALSE(evaluation->state.output_cut.has_value());
}

TEST_F(EvaluationCompletion, AGraceIsFinishedOnlyOnceItsDeadlinePassed) {
  struct Case {
    const char* name;
    // The state is put in directly, with deadlines an hour ahead or a second past, so no row has
    // to sleep.
    CompletionState completion;
    bool completes;
  } cases[] = {
      {"deadline ahead", Grace{Clock::now() + 1h}, false},
      {"deadline passed", Grace{Clock::now() - 1s}, true},
      {"no grace: running", Running{}, false},
      {"no grace: worker failed", WorkerFailed{}, false},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    evaluation->state.completion = c.completion;
    finish_completion_grace(*evaluation);
    EXPECT_EQ(std::holds_alternative<Completed>(evaluation->state.completion), c.completes) << c.name;
    EXPECT_EQ(evaluation->state.output_cut.has_value(), c.completes) << c.name;
    // Completed sits at index 3 of the variant. Comparing indexes also catches a change from, say,
    // WorkerFailed to Running, which the check for Completed would not notice.
    EXPECT_EQ(evaluation->state.completion.index(), c.completes ? 3u : c.completion.index()) << c.name;
  }
}

TEST_F(EvaluationCompletion, TheCellsLogEndsWithItsOutputButNotAtAnEarlyAnswer) {
  struct Case {
    const char* name;
    std::function<void(EvaluationTest&, const std::shared_ptr<Evaluation>&)> act;
    // True where the cell goes on after the step. An early answer hands out what has been printed
    // so far, and later output must still reach the log.
    bool log_open;
  } cases[] = {
      {"completion", [](EvaluationTest& t, const std::shared_ptr<Evaluation>& e) { t.complete(e); }, false},
      {"worker exit",
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         evaluation::record_worker_exit(*e, {}, CompletionKind::Finished);
       },
       false},
      {"worker failure",
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         // A failure closes the log at once, although the record is then WorkerFailed and not yet
         // Completed.
         ASSERT_TRUE(record_worker_failure(*e, {"worker crashed", {}, false, false}).has_value());
       },
       false},
      {"answer while running",
       [](EvaluationTest& t, const std::shared_ptr<Evaluation>& e) {
         Result<PollOutcome> outcome = t.poll_once(e, true);
         ASSERT_TRUE(outcome.has_value());
         EXPECT_EQ(outcome->kind, Kind::Running);
       },
       true},
      {"answer while waiting for stdin",
       [](EvaluationTest& t, const std::shared_ptr<Evaluation>& e) {
         ASSERT_TRUE(inherit_input_request(*e).has_value());
         Result<PollOutcome> outcome = t.poll_once(e, false);
         ASSERT_TRUE(outcome.has_value());
         EXPECT_EQ(outcome->kind, Kind::WaitingForStdin);
       },
       true},
  };
  for (const Case& c : cases) {
    // Each row gets a tape with its own log opened on it. Whether cell_log is still set after the
    // step tells if the step ended the cell's output.
    tape.output = output::new_worker_output();
    (void)output::open_cell_output(*tape.output, tape.make_log(), false);
    auto evaluation = make();
    tape.write("out\n");
    c.act(*this, evaluation);
    EXPECT_EQ(tape.output->lock()->cell_log.has_value(), c.log_open) << c.name;
  }
}

TEST_F(EvaluationCompletion, EveryChangeAWaiterCaresAboutWakesIt) {
  using Action = std::function<void(EvaluationTest&, const std::shared_ptr<Evaluation>&)>;
  struct Case {
    const char* name;
    Action before;
    Action change;
  } cases[] = {
      {"input requested", [](EvaluationTest&, const std::shared_ptr<Evaluation>&) {},
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         ASSERT_TRUE(record_input_requested(*e, "> ").has_value());
       }},
      {"request inherited", [](EvaluationTest&, const std::shared_ptr<Evaluation>&) {},
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) { ASSERT_TRUE(inherit_input_request(*e).has_value()); }},
      {"input received",
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         ASSERT_TRUE(inherit_input_request(*e).has_value());
       },
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) { ASSERT_TRUE(record_input_received(*e).has_value()); }},
      {"completion reported", [](EvaluationTest&, const std::shared_ptr<Evaluation>&) {},
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) { begin_completion_grace(e); }},
      {"grace ran out",
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) { e->state.completion = Grace{Clock::now() - 1s}; },
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) { finish_completion_grace(*e); }},
      {"worker failed", [](EvaluationTest&, const std::shared_ptr<Evaluation>&) {},
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         ASSERT_TRUE(record_worker_failure(*e, {"worker crashed", {}, false, false}).has_value());
       }},
      {"worker exited", [](EvaluationTest&, const std::shared_ptr<Evaluation>&) {},
       [](EvaluationTest&, const std::shared_ptr<Evaluation>& e) {
         evaluation::record_worker_exit(*e, {}, CompletionKind::WorkerReplaced);
       }},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    c.before(*this, evaluation);
    // Read after the preparation, so that a change made there, such as an inherited request, is
    // not taken for the one under test.
    std::uint64_t seen = evaluation->changed.generation();
    c.change(*this, evaluation);
    // Waiters go by this counter. A change that left it alone could leave a send asleep although
    // its answer is ready.
    EXPECT_GT(evaluation->changed.generation(), seen) << c.name;
    // The list belongs to the fixture and is shared by the rows; this drops the task left by the
    // "completion reported" row without running it.
    scheduled.clear();
  }
}

TEST_F(EvaluationCompletion, ACellBegunUnderControlSaysDoneUnlessItsReplyIsAnError) {
  struct Case {
    const char* name;
    // "[done]" needs three things: a cell begun under control, the kind Finished, and no error
    // reported. An empty exit report with Finished turns "out\n" into "out\n[done]"; the same exit
    // with "cell task failed" gives "out\n[cell task failed]"; and ReplacementFailed adds no
    // "[done]" even when its report is empty.
    bool control;
    const char* printed;
    // Ended through a worker exit with this report and kind; else by the
    // worker's completion and the grace.
    std::optional<output::WorkerExitReport> exit;
    CompletionKind kind;
    Kind expected_kind;
    std::string expected;
  } cases[] = {
      {"control, output shown", true, "out\n", std::nullopt, CompletionKind::Finished, Kind::Done, "out\n[done]"},
      {"control, nothing shown", true, "", std::nullopt, CompletionKind::Finished, Kind::Done, "[done]"},
      {"control, ended quietly by the cell task", true, "out\n", output::WorkerExitReport{}, CompletionKind::Finished,
       Kind::Done, "out\n[done]"},
      {"control, the cell task failed", true, "out\n", output::WorkerExitReport{"cell task failed", {}, false, false},
       CompletionKind::Finished, Kind::Done, "out\n[cell task failed]"},
      {"control, no replacement", true, "", output::WorkerExitReport{"worker crashed", {}, false, false},
       CompletionKind::ReplacementFailed, Kind::Done, "[worker crashed]"},
      {"control, no replacement, nothing reported", true, "out\n", output::WorkerExitReport{},
       CompletionKind::ReplacementFailed, Kind::Done, "out\n"},
      {"control, replaced", true, "out\n", output::WorkerExitReport{}, CompletionKind::WorkerReplaced, Kind::Replaced,
       "out\n"},
      {"plain, output shown", false, "out\n", std::nullopt, CompletionKind::Finished, Kind::Done, "out\n"},
      {"plain, nothing shown", false, "", std::nullopt, CompletionKind::Finished, Kind::Done, ""},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make(c.control);
    tape.write(c.printed);
    if (c.exit) {
      // A worker exit completes the record directly. The other branch goes the longer way, through
      // the check for open requests, the grace and its scheduled task.
      evaluation::record_worker_exit(*evaluation, *c.exit, c.kind);
    } else {
      complete(evaluation);
    }
    Result<PollOutcome> outcome = poll_once(evaluation, false);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->kind, c.expected_kind) << c.name;
    EXPECT_EQ(rendered(outcome->reply), c.expected) << c.name;
    EXPECT_TRUE(outcome->reply.target.is_acknowledgment()) << c.name;
  }
}

TEST_F(EvaluationPoll, ARunningCellAnswersOnlyWhenTheCallersTimeIsUp) {
  auto evaluation = make();
  // \xC3 is the first of the two UTF-8 bytes of é, so the output ends in the middle of a
  // character. The reply must leave that byte out and keep it back until \xA9 arrives.
  output::append_worker_bytes(*tape.output, output::Stream::Stdout, "partial caf\xC3");
  Result<PollOutcome> waiting = poll_once(evaluation, false);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->kind, Kind::Wait);
  EXPECT_FALSE(evaluation->state.delivery_ack.has_value());  // nothing was handed out

  Result<PollOutcome> now = poll_once(evaluation, true);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->kind, Kind::Running);
  EXPECT_EQ(rendered(now->reply), "partial caf");
  EXPECT_TRUE(now->reply.target.is_acknowledgment());
  // An answer given while the cell runs is not its final reply. Setting the flag here would make
  // later claims fail as already delivered.
  EXPECT_FALSE(evaluation->state.reply_taken);
  // Without this the poll after completion could not claim the record, because this write would
  // still be pending.
  testing::written(std::move(now->reply));

  // The character cut off at the poll is not lost: it ends the cell's output.
  output::append_worker_bytes(*tape.output, output::Stream::Stdout, "\xA9!\n");
  complete(evaluation);
  Result<PollOutcome> done = poll_once(evaluation, false);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, Kind::Done);
  EXPECT_EQ(rendered(done->reply), "é!\n");
}

TEST_F(EvaluationPoll, IsRunningWhileTheCellHasNotCompleted) {
  struct Case {
    const char* name;
    // A failed worker leaves the cell open, as its end is recorded later through
    // record_worker_exit. A grace counts as ended from its start, whatever its deadline.
    CompletionState completion;
    bool running;
  } cases[] = {
      {"running", Running{}, true},
      {"worker failed", WorkerFailed{}, true},
      {"grace", Grace{Clock::now()}, false},
      {"completed", Completed{CompletionKind::Finished}, false},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    evaluation->state.completion = c.completion;
    Result<bool> running = is_running(*evaluation);
    ASSERT_TRUE(running.has_value()) << c.name;
    EXPECT_EQ(*running, c.running) << c.name;
  }
}

TEST_F(EvaluationPoll, AFailedWorkerAnswersWorkerStartingThenReplaced) {
  auto evaluation = make(/*begun_under_control=*/true);
  tape.write("before the crash\n");
  // Set an hour ahead so that a leftover request would show: if the failure did not clear it, the
  // poll below would return WaitAtMost and not Wait.
  evaluation->state.input_request = Clock::now() + 1h;
  ASSERT_TRUE(
      record_worker_failure(*evaluation, {"worker crashed", output::WorkerExit::Signaled{9}, false, false})
          .has_value());
  EXPECT_TRUE(std::holds_alternative<WorkerFailed>(evaluation->state.completion));
  EXPECT_FALSE(evaluation->state.input_request.has_value());
  EXPECT_TRUE(is_running(*evaluation).value());

  Result<PollOutcome> waiting = poll_once(evaluation, false);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->kind, Kind::Wait);
  // The same state answers or waits depending on the final flag: as long as the caller has time,
  // the poll holds out for the replacement.
  Result<PollOutcome> starting = poll_once(evaluation, true);
  ASSERT_TRUE(starting.has_value());
  EXPECT_EQ(starting->kind, Kind::WorkerStarting);
  // The failure report is turned into notices behind the cell's output: first its message, then
  // one line for the signal given in Signaled{9}.
  EXPECT_EQ(rendered(starting->reply), "before the crash\n[worker crashed]\n[worker terminated by signal 9]");
  EXPECT_TRUE(starting->reply.is_error);
  testing::written(std::move(starting->reply));

  // Written before the exit is recorded, because that step sets the cut ending the cell's output.
  // The notice thus becomes part of the Replaced reply.
  output::append_notice(*tape.output, "starting new worker");
  evaluation::record_worker_exit(*evaluation, {}, CompletionKind::WorkerReplaced);
  EXPECT_FALSE(is_running(*evaluation).value());
  Result<PollOutcome> replaced = poll_once(evaluation, false);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->kind, Kind::Replaced);
  // A replaced worker's reply gets no "[done]", even for a cell begun under control.
  EXPECT_EQ(rendered(replaced->reply), "[starting new worker]\n");
}

TEST_F(EvaluationPoll, TheFirstReplyCarriesThePrefixAndTheIdleOutputOnce) {
  auto evaluation = make(false, text_reply("[restarting worker]"), text_reply("printed by a timer\n"));
  tape.write("cell output\n");
  // The cell is still running, so the final flag is what makes this poll answer at all.
  Result<PollOutcome> first = poll_once(evaluation, true);
  ASSERT_TRUE(first.has_value());
  // The parts come in a fixed order: prefix, idle output, the line that closes the idle part, then
  // the cell's own output. The prefix has no line end of its own, so one is added after it.
  EXPECT_EQ(rendered(first->reply),
            "[restarting worker]\nprinted by a timer\n[output produced while idle]\ncell output\n");
  testing::written(std::move(first->reply));

  tape.write("more\n");
  complete(evaluation);
  Result<PollOutcome> last = poll_once(evaluation, false);
  ASSERT_TRUE(last.has_value());
  // The prefix and the idle output went out with the first reply and are not repeated, nor is
  // "cell output\n".
  EXPECT_EQ(rendered(last->reply), "more\n");
}

TEST_F(EvaluationDelivery, AReplyThatWasNotWrittenIsReturnedWholeByTheNextPoll) {
  auto evaluation = make(/*begun_under_control=*/true);
  tape.write("the answer\n");
  complete(evaluation);
  Response reply;
  {
    // Claimed by hand so that the reply can outlive the claim. After the block the record is no
    // longer polled, and the refusal that follows can come from nothing but the pending write.
    Result<PollGuard> claim = claim_poll(evaluation);
    ASSERT_TRUE(claim.has_value());
    Result<PollOutcome> first = poll_progress(*evaluation, false);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->kind, Kind::Done);
    reply = std::move(first->reply);
  }
  EXPECT_EQ(rendered(reply), "the answer\n[done]");
  EXPECT_EQ(error_of(claim_poll(evaluation)), "previous send response delivery is still pending");
  EXPECT_FALSE(is_finished(*evaluation).value());

  // Arrives after the cut. The returned reply must come back as it was, so this text may not be
  // added to it.
  tape.write("printed after the cell\n");
  testing::write_failed(std::move(reply));
  // A reply that came back still has to be given to a caller, so the record is not finished by the
  // failed write.
  EXPECT_FALSE(is_finished(*evaluation).value());
  Result<PollOutcome> again = poll_once(evaluation, false);
  ASSERT_TRUE(again.has_value());
  // Reclaimed passes on the stored reply instead of building a new one: "[done]" is already in it
  // and is not added a second time.
  EXPECT_EQ(again->kind, Kind::Reclaimed);
  EXPECT_EQ(rendered(again->reply), "the answer\n[done]");
  EXPECT_TRUE(again->reply.target.is_acknowledgment());
  EXPECT_FALSE(evaluation->state.reclaimed_reply.has_value());

  // Handing the reply out again starts a new acknowledgment, so the record is blocked just as it
  // was after the first attempt.
  EXPECT_EQ(error_of(claim_poll(evaluation)), "previous send response delivery is still pending");
  testing::written(std::move(again->reply));
  EXPECT_EQ(error_of(claim_poll(evaluation)), "evaluation response was already delivered");
  EXPECT_TRUE(is_finished(*evaluation).value());
  // What the worker printed after the cell stays on the tape for the next reply.
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "printed after the cell\n");
}

TEST_F(EvaluationDelivery, TheRecordIsFinishedOnlyOnceItsFinalReplyWasWritten) {
  // The conditions fall away one by one: the cell runs, its reply is not taken, the write is
  // pending, the claim is held. is_finished turns true when the last of them is gone.
  auto evaluation = make();
  EXPECT_FALSE(is_finished(*evaluation).value());  // running
  complete(evaluation);
  EXPECT_FALSE(is_finished(*evaluation).value());  // reply not taken
  {
    Result<PollGuard> claim = claim_poll(evaluation);
    ASSERT_TRUE(claim.has_value());
    Result<PollOutcome> done = poll_progress(*evaluation, false);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(is_finished(*evaluation).value());  // write pending
    testing::written(std::move(done->reply));
    EXPECT_FALSE(is_finished(*evaluation).value());  // still claimed
  }
  EXPECT_TRUE(is_finished(*evaluation).value());
  // A record taken over by a restart does not count as finished, even when its reply was written
  // and nobody polls it.
  evaluation->state.superseded = true;
  EXPECT_FALSE(is_finished(*evaluation).value());

  auto stopped = make();
  complete(stopped);
  Response handed_out = text_reply("x");
  // Sets up an acknowledgment without a poll; dropping the target on the next line ends it.
  // is_finished then returns an error, since it cannot tell whether the reply arrived.
  await_delivery(stopped->state, handed_out);
  (void)handed_out.target.take();
  EXPECT_EQ(error_of(is_finished(*stopped)), "previous send response delivery acknowledgment stopped");
}

TEST_F(EvaluationRestart, ARestartSleepsOutTheGraceAndTakesTheCompletedCell) {
  auto evaluation = make(/*begun_under_control=*/true);
  tape.write("result\n");
  begin_completion_grace(evaluation);  // its task is never run here
  // With the scheduled task left alone, reserve_for_restart itself has to wait for the deadline
  // and finish the grace. Otherwise the state would still be Grace in the check below.
  Result<EvaluationSettlement> settlement = reserve_for_restart(evaluation);
  ASSERT_TRUE(settlement.has_value());
  ASSERT_TRUE(std::holds_alternative<Completed>(evaluation->state.completion));
  EXPECT_EQ(settlement->completion_kind, CompletionKind::Finished);
  ASSERT_TRUE(settlement->output_cut.has_value());
  EXPECT_FALSE(settlement->still_running);
  EXPECT_TRUE(settlement->restart);
  EXPECT_TRUE(settlement->begun_under_control);
  EXPECT_FALSE(settlement->polled);
  EXPECT_EQ(settlement->evaluation, evaluation);
  EXPECT_TRUE(evaluation->state.superseded);
  // Once superseded is set no new send can claim the record; its remaining output is answered for
  // through the settlement.
  EXPECT_EQ(error_of(claim_poll(evaluation)), "session restart began before this send could wait");
  EXPECT_FALSE(is_finished(*evaluation).value());
  // The cut has moved into the settlement and still marks the end of the cell's output, so the
  // restart can take exactly that part from the tape.
  EXPECT_EQ(rendered(output::take_output_through(*tape.output, *settlement->output_cut)), "result\n");
}

TEST_F(EvaluationRestart, TheSettlementCarriesWhatTheRecordsWaitersWouldHaveHad) {
  struct Held {
    // Both members must outlive the call to reserve_for_restart. A guard dropped earlier would let
    // go of the claim, and a reply has to be kept to count as still being written.
    std::optional<PollGuard> claim;
    std::optional<Response> reply;
  };
  // Polls with the final flag set, so that a running cell hands out a reply as well as a completed
  // one.
  auto take_reply = [this](const std::shared_ptr<Evaluation>& e, Held& held) {
    Result<PollOutcome> outcome = poll_once(e, true);
    ASSERT_TRUE(outcome.has_value());
    held.reply = std::move(outcome->reply);
  };
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Evaluation>&, Held&)> setup;
    bool still_running;
    bool polled;
    // Set while a completed cell's reply has not been taken. After the reply was handed out, kind
    // and cut are gone, and what is left is the pending acknowledgment or the reply that came
    // back.
    std::optional<CompletionKind> kind;
    bool ack;
    const char* reclaimed;
  } cases[] = {
      {"running, a send waits",
       [](const std::shared_ptr<Evaluation>& e, Held& held) { held.claim.emplace(*claim_poll(e)); }, true, true,
       std::nullopt, false, nullptr},
      {"worker failed",
       [](const std::shared_ptr<Evaluation>& e, Held&) { ASSERT_TRUE(record_worker_failure(*e, {}).has_value()); },
       true, false, std::nullopt, false, nullptr},
      {"running, an answer is being written", take_reply, true, false, std::nullopt, true, nullptr},
      {"completed, reply not taken", [this](const std::shared_ptr<Evaluation>& e, Held&) { complete(e); }, false,
       false, CompletionKind::Finished, false, nullptr},
      {"worker replaced, reply not taken",
       [](const std::shared_ptr<Evaluation>& e, Held&) {
         evaluation::record_worker_exit(*e, {}, CompletionKind::WorkerReplaced);
       },
       false, false, CompletionKind::WorkerReplaced, false, nullptr},
      {"completed, reply being written",
       [this, take_reply](const std::shared_ptr<Evaluation>& e, Held& held) {
         complete(e);
         take_reply(e, held);
       },
       false, false, std::nullopt, true, nullptr},
      {"completed, reply came back",
       [this, take_reply](const std::shared_ptr<Evaluation>& e, Held& held) {
         complete(e);
         take_reply(e, held);
         testing::write_failed(std::move(*held.reply));
         held.reply.reset();
         ASSERT_TRUE(claim_poll(e).has_value());  // the claim reads the acknowledgment
       },
       false, false, std::nullopt, false, "out\n"},
  };
  for (const Case& c : cases) {
    tape.output = output::new_worker_output();
    auto evaluation = make();
    tape.write("out\n");
    Held held;
    c.setup(evaluation, held);
    // Taking over does not wait for a send that polls or for a write under way: the settlement
    // reports them through polled and delivery_ack.
    Result<EvaluationSettlement> settlement = reserve_for_restart(evaluation);
    ASSERT_TRUE(settlement.has_value()) << c.name;
    EXPECT_EQ(settlement->still_running, c.still_running) << c.name;
    EXPECT_EQ(settlement->polled, c.polled) << c.name;
    EXPECT_EQ(settlement->completion_kind, c.kind) << c.name;
    // The cut and the kind travel together: whoever settles a completed cell needs to know both
    // how it ended and where its output stops.
    EXPECT_EQ(settlement->output_cut.has_value(), c.kind.has_value()) << c.name;
    EXPECT_EQ(settlement->delivery_ack.has_value(), c.ack) << c.name;
    // The settlement takes the acknowledgment away from the record, and the returned reply below
    // likewise, so that the same reply cannot be answered from two places.
    EXPECT_FALSE(evaluation->state.delivery_ack.has_value()) << c.name;
    EXPECT_EQ(settlement->reclaimed_reply.has_value(), c.reclaimed != nullptr) << c.name;
    // The expectation above reports a missing reply but does not end the test, so the reply is
    // checked again before it is read.
    if (c.reclaimed != nullptr && settlement->reclaimed_reply) {
      EXPECT_EQ(rendered(*settlement->reclaimed_reply), c.reclaimed) << c.name;
    }
    EXPECT_FALSE(evaluation->state.reclaimed_reply.has_value()) << c.name;
    EXPECT_TRUE(settlement->restart) << c.name;
    EXPECT_TRUE(evaluation->state.superseded) << c.name;
  }
}

TEST_F(EvaluationInterrupt, OnlyACompletedCellIsTakenOver) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Evaluation>&)> setup;
    bool restart;
    bool settled;
  } cases[] = {
      {"running", [](const std::shared_ptr<Evaluation>&) {}, false, false},
      {"worker failed",
       [](const std::shared_ptr<Evaluation>& e) { ASSERT_TRUE(record_worker_failure(*e, {}).has_value()); }, false,
       false},
      {"grace under way", [](const std::shared_ptr<Evaluation>& e) { begin_completion_grace(e); }, false, true},
      {"completed", [this](const std::shared_ptr<Evaluation>& e) { complete(e); }, false, true},
      {"completed, for a restart", [this](const std::shared_ptr<Evaluation>& e) { complete(e); }, true, true},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    c.setup(evaluation);
    // Drops the grace task. In the "grace under way" row it is then settle_interrupted that has to
    // bring the cell to Completed.
    scheduled.clear();
    // An empty result is not an error. It says that the cell has not ended, so nothing was taken
    // from the record and superseded stays false.
    Result<std::optional<EvaluationSettlement>> settlement = settle_interrupted(evaluation, c.restart);
    ASSERT_TRUE(settlement.has_value()) << c.name;
    EXPECT_EQ(settlement->has_value(), c.settled) << c.name;
    EXPECT_EQ(evaluation->state.superseded, c.settled) << c.name;
    if (!c.settled) {
      EXPECT_TRUE(claim_poll(evaluation).has_value()) << c.name << ": the record is left to its waiters";
      continue;
    }
    // The expectation on has_value lets the test go on, so a missing settlement is skipped here
    // before it is dereferenced.
    if (!settlement->has_value()) continue;
    const EvaluationSettlement& taken = **settlement;
    EXPECT_FALSE(taken.still_running) << c.name;
    // The flag is handed through from the argument: an interrupt can take over a completed cell on
    // its own or as part of a restart.
    EXPECT_EQ(taken.restart, c.restart) << c.name;
    EXPECT_EQ(taken.completion_kind, CompletionKind::Finished) << c.name;
    EXPECT_TRUE(taken.output_cut.has_value()) << c.name;
    EXPECT_EQ(taken.evaluation, evaluation) << c.name;
  }
}

TEST_F(EvaluationPoison, BrokenInvariantsEndTheOperationAndPoisonTheLock) {
  // Holds a reply beyond the end of the setup lambda that makes it. As a local it would be gone
  // before the action runs, and its write would no longer be pending.
  auto keep = std::make_shared<std::vector<Response>>();
  struct Case {
    const char* name;
    std::function<void(Evaluation&)> setup;
    std::function<void(const std::shared_ptr<Evaluation>&)> action;
    const char* expected;
  } cases[] = {
      {"completed without a cut",
       [](Evaluation& e) { e.state.completion = Completed{CompletionKind::Finished}; },
       [](const std::shared_ptr<Evaluation>& e) { (void)poll_progress(*e, false); },
       "a completed evaluation must retain its output cut"},
      {"replaced without a cut",
       [](Evaluation& e) { e.state.completion = Completed{CompletionKind::WorkerReplaced}; },
       [](const std::shared_ptr<Evaluation>& e) { (void)poll_progress(*e, false); },
       "a completed replacement must retain its output cut"},
      {"a second reply comes back",
       [](Evaluation& e) {
         // One returned reply is stored, and a second comes back through write_failed. claim_poll
         // reads that acknowledgment and finds the single place for a returned reply already
         // taken.
         e.state.reclaimed_reply = text_reply("first");
         Response second = text_reply("second");
         await_delivery(e.state, second);
         testing::write_failed(std::move(second));
       },
       [](const std::shared_ptr<Evaluation>& e) { (void)claim_poll(e); },
       "an evaluation can reclaim only one response at a time"},
      {"a second acknowledgment",
       [keep](Evaluation& e) {
         // The poll would hand out the stored reply and start waiting for its acknowledgment, but
         // the kept reply is still being waited for, and a record tracks one at a time.
         e.state.reclaimed_reply = text_reply("came back");
         keep->push_back(text_reply("still being written"));
         await_delivery(e.state, keep->back());
       },
       [](const std::shared_ptr<Evaluation>& e) { (void)poll_progress(*e, false); },
       "an evaluation can have only one response awaiting delivery"},
  };
  for (const Case& c : cases) {
    auto evaluation = make();
    c.setup(*evaluation);
    EXPECT_EQ(violation_of([&] { c.action(evaluation); }), c.expected) << c.name;
    // The violation leaves the function while the record's lock is held, which poisons it. From
    // then on a claim fails with an ordinary error and does not meet the broken state again.
    EXPECT_EQ(error_of(claim_poll(evaluation)), kStateLockPoisoned) << c.name;
  }
  keep->clear();
}

TEST_F(EvaluationPoison, APoisonedLockRefusesEveryOperation) {
  auto evaluation = make();
  poison(*evaluation);
  StdinLog log;
  struct Case {
    const char* name;
    // The operations return results of different types; turning each into its error text lets them
    // share one table.
    std::function<std::string()> run;
  } cases[] = {
      {"claim", [&] { return error_of(claim_poll(evaluation)); }},
      {"write stdin", [&] { return error_of(write_stdin(*evaluation, "x\n")); }},
      {"attach stdin", [&] { return error_of(attach_stdin_sender(*evaluation, log.sender())); }},
      {"inherit a request", [&] { return error_of(inherit_input_request(*evaluation)); }},
      {"input requested", [&] { return error_of(record_input_requested(*evaluation, "> ")); }},
      {"input received", [&] { return error_of(record_input_received(*evaluation)); }},
      {"completion check", [&] { return error_of(ensure_no_input_request(*evaluation)); }},
      {"worker failure", [&] { return error_of(record_worker_failure(*evaluation, {"worker crashed", {}, false, false})); }},
      {"poll", [&] { return error_of(poll_progress(*evaluation, true)); }},
      {"is running", [&] { return error_of(is_running(*evaluation)); }},
      {"is finished", [&] { return error_of(is_finished(*evaluation)); }},
      {"restart", [&] { return error_of(reserve_for_restart(evaluation)); }},
      {"interrupt", [&] { return error_of(settle_interrupted(evaluation, false)); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), kStateLockPoisoned) << c.name;
  EXPECT_TRUE(log.sent.empty());
  // Recording a request or a worker failure normally puts a notice on the tape. An empty tape
  // shows that both gave up before writing.
  EXPECT_EQ(rendered(output::take_output(*tape.output)), "");

  // Those that return nothing do nothing.
  evaluation->state.polled = true;
  // With a usable lock this would clear polled, so the flag set just before makes the refusal
  // visible.
  release_poll(*evaluation);
  EXPECT_TRUE(evaluation->state.polled);
  // Neither the state nor the schedule may change: a task without a Grace in the record would have
  // nothing to finish.
  begin_completion_grace(evaluation);
  EXPECT_TRUE(scheduled.empty());
  EXPECT_TRUE(std::holds_alternative<Running>(evaluation->state.completion));
  // The deadline has already passed, so a usable lock would let the call move on to Completed. A
  // state that is still Grace shows that it returned early.
  evaluation->state.completion = Grace{Clock::now() - 1s};
  finish_completion_grace(*evaluation);
  EXPECT_TRUE(std::holds_alternative<Grace>(evaluation->state.completion));
}

}  // namespace
}  // namespace tarvick::worker_client::evaluation
