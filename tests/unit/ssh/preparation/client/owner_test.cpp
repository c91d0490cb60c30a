/*
 * Feeds an Owner with events and checks what it sends, whom it answers and when it gives up. In
 * all tests but the last, a harness plays the host without threads or waiting: time is a value
 * passed in, and a missed deadline is a direct call to expire. A false from handle means the
 * session is over, and error tells a failure from a normal close. After that, finish answers what
 * is still open and records a failure in the shared latch. The last test runs the same owner on a
 * thread against the real clock.
 */
#include "ssh/preparation/client/owner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"

namespace tarvick::ssh::preparation::client {
namespace {

using namespace std::chrono_literals;

const std::string kRecordedPrefix =
    "SSH preparation retirement is unconfirmed; this session cannot prepare or start a replacement: ";

// The parse result is dereferenced unchecked, so callers must pass valid JSON.
json::Value value_of(std::string_view text) { return *json::parse(text); }

// Does not block: a channel without an answer gives nullopt, where a blocking receive would hang a
// test that has no other thread to answer it.
template <class T>
std::optional<T> answered(typename Channel<T>::Receiver& receiver) {
  std::optional<T> out;
  receiver.try_receive(out);
  return out;
}

/// An owner whose writer records what it is asked to send, with the
/// discovery active.
struct Harness {
  std::vector<Input> sent;
  bool writer_alive = true;
  std::shared_ptr<FailureLatch> session = std::make_shared<FailureLatch>();
  Channel<Result<json::Value>>::Receiver discovery;
  std::shared_ptr<PreparationControlState> discovery_state = std::make_shared<PreparationControlState>();
  std::optional<Owner> owner;
  // Read once and then kept, so deadlines can be compared for equality, as in `now +
  // kControlTimeout`.
  SteadyTime now = std::chrono::steady_clock::now();

  Harness() {
    auto [reply, receiver] = Channel<Result<json::Value>>::create();
    discovery = std::move(receiver);
    // The callback captures `this`, so a Harness has to stay where it was built.
    owner.emplace(
        [this](Input message) {
          if (!writer_alive) return false;
          sent.push_back(std::move(message));
          return true;
        },
        session, std::move(reply), discovery_state);
    EXPECT_TRUE(owner->start(input::Open{3, "0.0.4", "/w", {}}, now));
  }

  bool host(Output message) { return owner->handle(event::Output{std::move(message)}, now); }

  /// Greeted, discovery answered.
  void ready() {
    // The order matters: a completion before the greeting ends the session, as `early` shows
    // below. Id 0 belongs to the discovery, so the tests number their own requests from 1.
    ASSERT_TRUE(host(output::Hello{}));
    ASSERT_TRUE(host(
        output::Completed{0, OperationResult(value_of(R"({"managed":true,"selections":{}})")), std::nullopt, true}));
    ASSERT_TRUE(answered<Result<json::Value>>(discovery).has_value());
  }

  struct Request {
    Channel<Result<json::Value>>::Receiver reply;
    std::shared_ptr<PreparationControlState> state;
  };
  // Hands back the two places where a request's outcome shows: the receiving half of its reply and
  // the state it shares with the owner.
  Request run(std::uint64_t id) {
    auto [reply, receiver] = Channel<Result<json::Value>>::create();
    auto state = std::make_shared<PreparationControlState>();
    owner->handle(event::Run{std::move(reply), input::Run{id, operation::Bootstrap{}}, state}, now);
    return Request{std::move(receiver), state};
  }

  // Empty until a failure is recorded; a normal close leaves it empty.
  std::optional<std::string> recorded() { return *session->text(); }
};

TEST(SshPreparationOwner, TheDiscoveryIsAnsweredAfterTheGreetingAndClearsTheSetUpDeadline) {
  Harness h;
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<input::Open>(h.sent[0]));
  EXPECT_EQ(h.owner->deadline(), h.now + kSetupTimeout);
  h.ready();
  EXPECT_EQ(h.owner->deadline(), std::nullopt);
  EXPECT_TRUE(h.discovery_state->settled.load());
}

TEST(SshPreparationOwner, ChunkedResultsAreJoinedAndReadAsOneResultObject) {
  struct Case {
    std::vector<std::string> pieces;
    Result<json::Value> expected;
  };
  // The cuts fall inside a key and inside a string, so the pieces make sense only when joined. The
  // first row becomes {"Ok":{"library":"/l"}} and yields the inner object; the second turns its
  // `Err` text into a failure. A completion that carries no result of its own tells the owner to
  // read the joined pieces.
  std::vector<Case> cases = {
      {{"{\"Ok\":{\"li", "brary\":\"/l\"", "}}"}, Result<json::Value>(value_of(R"({"library":"/l"})"))},
      {{"{\"Err\":\"no ", "resolver\"}"}, Result<json::Value>(fail("no resolver"))},
  };
  for (auto& c : cases) {
    Harness h;
    h.ready();
    auto request = h.run(5);
    for (auto& piece : c.pieces) ASSERT_TRUE(h.host(output::ResultChunk{5, piece}));
    ASSERT_TRUE(h.host(output::Completed{5, std::nullopt, std::nullopt, true}));
    auto reply = answered<Result<json::Value>>(request.reply);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.expected);
  }
}

TEST(SshPreparationOwner, AHostThatStreamsChunksForeverEndsTheSessionAt64MiB) {
  Harness h;
  h.ready();
  auto request = h.run(1);
  const std::string piece(kMaxResultChunkBytes, 'x');
  std::size_t joined = 0;
  bool running = true;
  // `joined` counts accepted pieces alone, so it stops exactly at the limit and the next piece is
  // the refused one. The second condition ends the loop one piece past the limit if the owner
  // keeps accepting.
  while (running && joined <= kMaxJoinedResultBytes) {
    running = h.host(output::ResultChunk{1, piece});
    if (running) joined += piece.size();
  }
  ASSERT_FALSE(running) << "the owner kept " << joined << " bytes of chunks";
  EXPECT_EQ(joined, kMaxJoinedResultBytes);
  EXPECT_EQ(h.owner->error(), std::string(kResultTooLarge));
  // error holds the bare reason. finish passes it on with a short prefix to the waiting request
  // and with a longer one to the latch.
  h.owner->finish();
  EXPECT_EQ(
      *answered<Result<json::Value>>(request.reply),
      Result<json::Value>(fail("SSH preparation retirement is unconfirmed: SSH preparation result exceeds 64 MiB")));
  EXPECT_EQ(h.recorded(), kRecordedPrefix + "SSH preparation result exceeds 64 MiB");
}

TEST(SshPreparationOwner, AnUnansweredInterruptIsAnsweredFalseWhenItsDeadlinePasses) {
  Harness h;
  h.ready();
  auto request = h.run(2);
  auto [reply, answer] = Channel<Result<bool>>::create();
  ASSERT_TRUE(h.owner->handle(event::Control{2, ControlKind::Interrupted, std::move(reply)}, h.now));
  EXPECT_EQ(std::get<input::Control>(h.sent.back()), (input::Control{2, ControlKind::Interrupted}));
  EXPECT_EQ(h.owner->deadline(), h.now + kControlTimeout);
  // Stands in for the passing of the deadline. The interrupt's caller gets a plain false and not
  // an error; the failure itself goes to the preparation request.
  h.owner->expire();
  EXPECT_EQ(*answered<Result<bool>>(answer), Result<bool>(false));
  EXPECT_EQ(h.owner->error(), std::string(kDeadlineExceeded));
  h.owner->finish();
  EXPECT_EQ(*answered<Result<json::Value>>(request.reply),
            Result<json::Value>(fail("SSH preparation retirement is unconfirmed: " + std::string(kDeadlineExceeded))));
  // No completion ever came, so nothing shows that the remote work has ended and the state stays
  // unsettled.
  EXPECT_FALSE(request.state->settled.load());
}

TEST(SshPreparationOwner, AnAcknowledgedInterruptDisarmsItsDeadlineAndStopsTheRequest) {
  Harness h;
  h.ready();
  auto request = h.run(3);
  auto [reply, answer] = Channel<Result<bool>>::create();
  h.owner->handle(event::Control{3, ControlKind::Interrupted, std::move(reply)}, h.now);
  ASSERT_TRUE(h.host(output::Controlled{3, ControlResult(true)}));
  EXPECT_EQ(*answered<Result<bool>>(answer), Result<bool>(true));
  EXPECT_EQ(h.owner->deadline(), std::nullopt) << "an interrupt that was answered holds no deadline";
  // The host reports an ordinary null result and no control kind, yet the caller is told of the
  // interrupt: the acknowledged control decides, not the result.
  ASSERT_TRUE(h.host(output::Completed{3, OperationResult(json::Value(json::Null{})), std::nullopt, true}));
  EXPECT_EQ(*answered<Result<json::Value>>(request.reply), Result<json::Value>(fail("remote preparation interrupted")));
  // This control has an empty sender and is made after the request ended, so what it reports comes
  // from the shared state.
  auto control = new_control(EventSender(), request.state, 3);
  EXPECT_EQ(control->stop_reason(), StopReason::Interrupted);
  EXPECT_TRUE(control->was_stopped());
}

TEST(SshPreparationOwner, ControlsForAnotherRequestAreAnsweredFalseWithoutReachingTheHost) {
  Harness h;
  h.ready();
  auto request = h.run(4);
  const std::size_t before = h.sent.size();
  auto [reply, answer] = Channel<Result<bool>>::create();
  // Id 9 is not the running request, 4. The control is answered on the spot, and handle still
  // returns true because a stray control does not end the session.
  ASSERT_TRUE(h.owner->handle(event::Control{9, ControlKind::Interrupted, std::move(reply)}, h.now));
  EXPECT_EQ(*answered<Result<bool>>(answer), Result<bool>(false));
  EXPECT_EQ(h.sent.size(), before);
}

TEST(SshPreparationOwner, ACancelAndACloseArmTheControlDeadline) {
  Harness h;
  h.ready();
  auto request = h.run(6);
  // A cancel carries no reply channel; its effect reaches the caller through the request's own
  // answer.
  h.owner->handle(event::Control{6, ControlKind::Cancelled, std::nullopt}, h.now);
  EXPECT_EQ(h.owner->deadline(), h.now + kControlTimeout);
  ASSERT_TRUE(h.host(output::Controlled{6, ControlResult(true)}));
  ASSERT_TRUE(h.host(output::Completed{6, OperationResult(json::Value(json::Null{})), ControlKind::Cancelled, true}));
  EXPECT_EQ(*answered<Result<json::Value>>(request.reply), Result<json::Value>(fail("remote preparation cancelled")));
  EXPECT_EQ(h.owner->deadline(), std::nullopt);

  auto [close, closed] = Channel<Result<void>>::create();
  // The deadline counts from the time given to this call, one second after h.now, not from the
  // start of the session.
  h.owner->handle(event::Close{std::move(close)}, h.now + 1s);
  EXPECT_TRUE(std::holds_alternative<input::Close>(h.sent.back()));
  EXPECT_EQ(h.owner->deadline(), h.now + 1s + kControlTimeout);
  // False means finished here, not failed, so error stays empty. Once finish has run, the closer
  // has its success and the latch holds nothing.
  EXPECT_FALSE(h.host(output::Closed{}));
  EXPECT_EQ(h.owner->error(), std::nullopt);
  h.owner->finish();
  EXPECT_EQ(*answered<Result<void>>(closed), Result<void>());
  EXPECT_EQ(h.recorded(), std::nullopt);
}

TEST(SshPreparationOwner, AFaultyHostEndsTheSessionAndBreaksIt) {
  struct Case {
    const char* what;
    std::vector<Output> messages;  // after the discovery, with request 1 active
    std::string error;
  };
  auto ok = [](std::string_view text) { return OperationResult(value_of(text)); };
  // In two rows a good-looking value is not enough: 17 is valid JSON but no `Ok` or `Err` object,
  // and the unconfirmed completion carries a result, yet its last field is false and that
  // outweighs it.
  std::vector<Case> cases = {
      {"second greeting", {output::Hello{}}, "unexpected SSH preparation event"},
      {"chunk for another id", {output::ResultChunk{2, "x"}}, "mismatched SSH preparation result chunk"},
      {"completion for another id",
       {output::Completed{2, ok("1"), std::nullopt, true}},
       "mismatched SSH preparation result"},
      {"chunks and a result",
       {output::ResultChunk{1, "{\"Ok\":1}"}, output::Completed{1, ok("1"), std::nullopt, true}},
       "SSH preparation requires one complete result"},
      {"no result at all",
       {output::Completed{1, std::nullopt, std::nullopt, true}},
       "SSH preparation requires one complete result"},
      {"chunks that are no result object",
       {output::ResultChunk{1, "17"}, output::Completed{1, std::nullopt, std::nullopt, true}},
       "invalid chunked SSH preparation result: expected value at line 1 column 2"},
      {"unconfirmed completion",
       {output::Completed{1, ok("null"), std::nullopt, false}},
       "remote preparation process cleanup failed"},
      {"unsolicited acknowledgment",
       {output::Controlled{1, ControlResult(true)}},
       "unsolicited SSH preparation control acknowledgment"},
      {"closed without close", {output::Closed{}}, "unexpected SSH preparation event"},
  };
  for (auto& c : cases) {
    Harness h;
    h.ready();
    auto request = h.run(1);
    bool running = true;
    // After a refusal the short circuit holds back the remaining messages, so the error checked
    // belongs to the first one refused.
    for (auto& message : c.messages) running = running && h.host(message);
    EXPECT_FALSE(running) << c.what;
    EXPECT_EQ(h.owner->error(), c.error) << c.what;
    h.owner->finish();
    EXPECT_EQ(h.recorded(), kRecordedPrefix + c.error) << c.what;
  }

  // Neither harness below is made ready. `early` gets a completion before any greeting. `stranger`
  // greets with the same protocol number, 3, but build 0.0.5 against the 0.0.4 in the harness's
  // Open, and that difference is enough for a refusal.
  Harness early;
  EXPECT_FALSE(early.host(output::Completed{0, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(early.owner->error(), "unexpected SSH preparation event");
  Harness stranger;
  EXPECT_FALSE(stranger.host(output::Hello{3, "0.0.5"}));
  EXPECT_EQ(stranger.owner->error(), "incompatible SSH preparation protocol or Tarvick build");
}

TEST(SshPreparationOwner, AcknowledgmentsMustComeInTheOrderTheControlsWereForwarded) {
  Harness h;
  h.ready();
  auto request = h.run(7);
  h.owner->handle(event::Control{7, ControlKind::Cancelled, std::nullopt}, h.now);
  // An acknowledgment is due, but for request 7; one that names 6 ends the session.
  EXPECT_FALSE(h.host(output::Controlled{6, ControlResult(true)}));
  EXPECT_EQ(h.owner->error(), "mismatched SSH preparation control acknowledgment");
}

TEST(SshPreparationOwner, AnInterruptCallerIsNotHeldByAHostThatNeverAnswers) {
  // The owner on its own thread, as in a session: the interrupt returns
  // false once the control deadline has passed, and the session is broken.
  auto [events, receiver] = Channel<ClientEvent>::create();
  auto session = std::make_shared<FailureLatch>();
  auto [discovery_reply, discovery] = Channel<Result<json::Value>>::create();
  // This writer accepts what it is given and drops it, so to the owner the host looks alive but
  // silent.
  Owner owner([](Input) { return true; }, session, std::move(discovery_reply),
              std::make_shared<PreparationControlState>());
  ASSERT_TRUE(owner.start(input::Open{}, std::chrono::steady_clock::now()));
  // The thread uses `owner` by reference, so it has to be joined before the test returns.
  std::thread loop([&, receiver = std::move(receiver)]() mutable { run_owner(owner, receiver); });
  events.send(event::Output{preparation::Output(output::Hello{})});
  events.send(event::Output{
      preparation::Output(output::Completed{0, OperationResult(json::Value(json::Null{})), std::nullopt, true})});
  ASSERT_TRUE(discovery.receive().has_value());
  auto [run_reply, run_answer] = Channel<Result<json::Value>>::create();
  auto state = std::make_shared<PreparationControlState>();
  events.send(event::Run{std::move(run_reply), input::Run{1, operation::Bootstrap{}}, state});
  auto control = new_control(events, state, 1);
  // Taken before the interrupt is sent, so the measured span covers the whole control timeout and
  // the lower bound holds.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(control->interrupt(), Result<bool>(false));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kControlTimeout);
  // No close is sent: run_owner returns by itself after the missed deadline, and this join would
  // hang if it did not.
  loop.join();
  EXPECT_EQ(run_answer.receive(),
            Result<json::Value>(fail("SSH preparation retirement is unconfirmed: " + std::string(kDeadlineExceeded))));
  // A finished request's controls do nothing.
  EXPECT_EQ(control->interrupt(), Result<bool>(false));
  EXPECT_EQ(control->cancel(), Result<void>());
}

}  // namespace
}  // namespace tarvick::ssh::preparation::client
