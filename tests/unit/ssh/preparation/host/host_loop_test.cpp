/*
 * Drives the host's session loop by hand, one event at a time, with no threads, processes or real
 * input. The harness stands in for both neighbours of the loop: it collects the messages written
 * to the client and the ids of the jobs handed to the executor. A new loop counts the discovery as
 * already running under id 0, so a test completes 0 before it sends a request. The tests follow
 * requests, controls and child registrations through to the state in which the loop is finished,
 * cleanly or with an error. The last test covers how completions are split for writing.
 */
#include "ssh/preparation/host/host_loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarvick::ssh::preparation::host {
namespace {

/// A resolver child's control that records what was asked of it.
struct RecordingControl final : OperationControl {
  // Calls in the order they arrived, so a test can tell a repeated or reordered stop from a single
  // one.
  std::vector<std::string> asked;
  bool takes_interrupt = true;
  Result<void> cancel() override {
    asked.push_back("cancel");
    return {};
  }
  Result<bool> interrupt() override {
    asked.push_back("interrupt");
    return takes_interrupt;
  }
  StopReason stop_reason() const override { return StopReason::NotStopped; }
  bool was_stopped() const override { return true; }
};

// The loop's callbacks capture this harness by address, so it must stay where it was built. The
// members they use are declared before the loop and so outlive it.
struct Harness {
  std::vector<Output> written;
  std::vector<std::uint64_t> jobs;
  bool executor_alive = true;
  HostLoop loop{[this](Output o) { written.push_back(std::move(o)); },
                [this](std::uint64_t id, Operation) {
                  // Returning false tells the loop that the executor is gone; the id is then not
                  // recorded as a job.
                  if (!executor_alive) return false;
                  jobs.push_back(id);
                  return true;
                }};

  void input(Input message) { loop.handle(event::Input{std::move(message)}); }
  void run(std::uint64_t id) { input(input::Run{id, operation::Bootstrap{}}); }
  void complete(std::uint64_t id, bool confirmed = true, std::optional<ControlKind> control = std::nullopt) {
    loop.handle(event::OperationCompleted{
        output::Completed{id, OperationResult(json::Value(json::Null{})), control, confirmed}});
  }
  // Registers a child the way a running operation does. The acknowledgement is polled without
  // waiting, so it must have been sent by the time handle returns.
  std::shared_ptr<RecordingControl> child() {
    auto control = std::make_shared<RecordingControl>();
    auto [ack, acked] = Channel<bool>::create();
    loop.handle(event::HandleRegistered{control, std::move(ack)});
    std::optional<bool> got;
    EXPECT_EQ(acked.try_receive(got), Channel<bool>::Outcome::Item) << "registration not acknowledged";
    return control;
  }
};

TEST(SshPreparationHostLoop, RequestsRunOneAtATimeAfterTheDiscoveryAndCloseEndsCleanly) {
  Harness h;
  EXPECT_FALSE(h.loop.finished());
  h.complete(0);
  h.run(1);
  h.complete(1);
  h.run(5);  // ids need not be consecutive
  h.complete(5);
  EXPECT_EQ(h.jobs, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_FALSE(h.loop.finished());
  h.input(input::Close{});
  EXPECT_TRUE(h.loop.finished());
  EXPECT_TRUE(h.loop.clean());
  // The three completions, 0, 1 and 5; Close adds no message of its own.
  ASSERT_EQ(h.written.size(), 3u);
}

TEST(SshPreparationHostLoop, OutOfTurnRequestsEndTheSessionOnceTheRunningOperationCompleted) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> script;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a request while the discovery runs", [](Harness& h) { h.run(1); }, "unexpected SSH preparation request"},
      {"an id not above the last",
       [](Harness& h) {
         // Nothing is running when 3 arrives, so only its being lower than 5 makes it wrong.
         h.complete(0);
         h.run(5);
         h.complete(5);
         h.run(3);
       },
       "unexpected SSH preparation request"},
      {"a second open", [](Harness& h) { h.input(input::Open{}); }, "unexpected SSH preparation request"},
      {"a request after close",
       [](Harness& h) {
         // Close with nothing running has already finished the loop cleanly, yet the late request
         // still turns that into an error.
         h.complete(0);
         h.input(input::Close{});
         h.run(1);
       },
       "unexpected SSH preparation request"},
      {"input that failed", [](Harness& h) { h.loop.handle(event::InputFailed{"truncated SSH frame length: x"}); },
       "truncated SSH frame length: x"},
      {"an executor that ended",
       [](Harness& h) {
         // The discovery must complete first, or the request would be refused as out of turn
         // before the executor was asked.
         h.complete(0);
         h.executor_alive = false;
         h.run(1);
       },
       "remote preparation executor stopped"},
      {"an unconfirmed completion", [](Harness& h) { h.complete(0, false); },
       "remote preparation retirement is unconfirmed"},
  };
  for (auto& c : cases) {
    Harness h;
    // Registered while the discovery runs, so a script that fails during the discovery has a child
    // to cancel.
    auto child = h.child();
    c.script(h);
    EXPECT_EQ(h.loop.final_error(), c.error) << c.what;
    EXPECT_FALSE(h.loop.clean()) << c.what;
    // Scripts that leave the discovery running end only with its completion; those that completed
    // it first are finished already. The error is set in both cases before this point.
    if (!h.loop.finished()) {
      // The discovery's child was cancelled; the session ends with its completion.
      EXPECT_EQ(child->asked, (std::vector<std::string>{"cancel"})) << c.what;
      h.complete(0);
    }
    EXPECT_TRUE(h.loop.finished()) << c.what;
  }
}

TEST(SshPreparationHostLoop, AnUnconfirmedCompletionIsStillSent) {
  Harness h;
  h.complete(0, false);
  ASSERT_EQ(h.written.size(), 1u);
  EXPECT_FALSE(std::get<output::Completed>(h.written[0]).confirmed);
  EXPECT_TRUE(h.loop.finished());
}

TEST(SshPreparationHostLoop, ControlsAreAnsweredAtOnceAndTheFirstReachesLaterChildren) {
  Harness h;
  h.complete(0);
  // Answered false, because no operation is there to take it.
  h.input(input::Control{9, ControlKind::Interrupted});  // nothing runs
  h.run(1);
  // Answered true although there is no child yet: the loop remembers the control and passes it on
  // when the first child registers.
  h.input(input::Control{1, ControlKind::Interrupted});  // before any child
  auto first = h.child();
  EXPECT_EQ(first->asked, (std::vector<std::string>{"interrupt"}));
  // A later control reaches the child that is running but does not replace the remembered one, so
  // the second child below is interrupted, not cancelled.
  h.input(input::Control{1, ControlKind::Cancelled});
  EXPECT_EQ(first->asked, (std::vector<std::string>{"interrupt", "cancel"}));
  auto second = h.child();
  EXPECT_EQ(second->asked, (std::vector<std::string>{"interrupt"})) << "the first control applies to later children";
  second->takes_interrupt = false;
  h.input(input::Control{1, ControlKind::Interrupted});
  std::vector<Output> expected = {
      output::Completed{0, OperationResult(json::Value(json::Null{})), std::nullopt, true},
      output::Controlled{9, ControlResult(false)},
      output::Controlled{1, ControlResult(true)},
      output::Controlled{1, ControlResult(true)},
      output::Controlled{1, ControlResult(true)},  // answered true whatever the interrupt said
  };
  EXPECT_EQ(h.written, expected);
}

TEST(SshPreparationHostLoop, CloseWhileAnOperationRunsCancelsItsChildAndWaitsForItsCompletion) {
  Harness h;
  h.complete(0);
  h.run(1);
  auto child = h.child();
  h.input(input::Close{});
  EXPECT_EQ(child->asked, (std::vector<std::string>{"cancel"}));
  EXPECT_FALSE(h.loop.finished());
  auto late = h.child();  // a child started after Close is cancelled at once
  EXPECT_EQ(late->asked, (std::vector<std::string>{"cancel"}));
  // A cancelled operation still ends the session cleanly, since its completion is confirmed.
  h.complete(1, true, ControlKind::Cancelled);
  EXPECT_TRUE(h.loop.finished());
  EXPECT_TRUE(h.loop.clean());
}

TEST(SshPreparationHostLoop, LongResultsAreWrittenAsPiecesBeforeTheirCompletion) {
  struct Case {
    std::size_t text_bytes;  // of the result's string
    std::size_t chunks;
  };
  // The encoded result is longer than its string, by the quotes at least, so a string of exactly
  // the limit already needs 2 pieces. The 3 pieces for 300000 bytes depend on the present limit;
  // changing kMaxResultChunkBytes may change that count.
  for (const Case c : {Case{10, 0}, Case{kMaxResultChunkBytes, 2}, Case{300000, 3}}) {
    OperationResult result(json::Value::string(std::string(c.text_bytes, 'x')));
    auto messages = messages_to_write(output::Completed{4, result, ControlKind::Interrupted, true});
    ASSERT_EQ(messages.size(), c.chunks + 1) << c.text_bytes;
    std::string joined;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      const auto& chunk = std::get<output::ResultChunk>(messages[i]);
      EXPECT_EQ(chunk.id, 4u);
      joined += chunk.text;
    }
    const auto& completed = std::get<output::Completed>(messages.back());
    EXPECT_EQ(completed.control, ControlKind::Interrupted);
    EXPECT_TRUE(completed.confirmed);
    // A short result travels inside the completion. A long one leaves it empty, and the pieces,
    // joined in order, must read back as the same result; control and confirmation stay on the
    // completion in both cases.
    if (c.chunks == 0) {
      EXPECT_EQ(completed.result, result);
    } else {
      EXPECT_FALSE(completed.result.has_value());
      EXPECT_EQ(read_result(joined), result);
    }
  }
  auto hello = messages_to_write(output::Hello{});
  EXPECT_EQ(hello, std::vector<Output>{output::Hello{}});
}

}  // namespace
}  // namespace tarvick::ssh::preparation::host
