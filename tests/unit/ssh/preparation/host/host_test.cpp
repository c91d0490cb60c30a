// The host's executor side: the refusals before Python work, a child's
// registration handshake with the loop, and the completion that says whether
// every child is known to have ended and how the first stopped one stopped.

#include <gtest/gtest.h>

#include <thread>

#include "ssh/preparation/host/host.hpp"

namespace {

using namespace tarvick;
using namespace tarvick::ssh::preparation;
using namespace tarvick::ssh::preparation::host;

// Stands in for a running child: both answers are fixed at construction, and cancel() and
// interrupt() succeed without changing them, so a test picks the exact end state that complete()
// will read.
class FakeChild final : public OperationControl {
 public:
  FakeChild(bool ended, StopReason reason) : ended_(ended), reason_(reason) {}
  Result<void> cancel() override { return {}; }
  Result<bool> interrupt() override { return true; }
  StopReason stop_reason() const override { return reason_; }
  bool was_stopped() const override { return ended_; }

 private:
  // Handed out by was_stopped(). A single false among a completion's children is enough to make
  // that completion unconfirmed.
  bool ended_;
  StopReason reason_;
};

TEST(SshPreparationHost, PythonWorkIsRefusedInOrderUntilItsBootstrapIsThere) {
  // No case may start a child, so the sink refuses whatever it is given.
  ControlSink unused = [](SharedOperationControl) -> Result<void> { return fail("no child expected"); };
  const ManagedR r{"/srv/lib", {"/srv/lib"}, {}};
  struct Case {
    const char* name;
    bool managed;
    std::optional<std::string> uv;
    std::optional<ManagedR> r;
    // Empty when the check must pass, otherwise the exact refusal text.
    std::optional<std::string> refusal;
  };
  // The rows fix the order of the checks. The first has both uv and managed R and is still
  // refused, so the managed flag is decided first. The second passes without managed R, so a known
  // uv is enough. Only when uv is absent does managed R choose between the last two refusals.
  const Case cases[] = {
      {"a user-selected Python", false, "/opt/uv/bin/uv", r, std::string(kManagedPythonDisabled)},
      {"reticulate's uv already found", true, "/home/u/.cache/R/reticulate/uv/bin/uv", std::nullopt, std::nullopt},
      // Used as it is: no probe through the library, which would download.
      {"a uv found on the search path", true, "/usr/local/bin/uv", r, std::nullopt},
      {"managed R before the bootstrap", true, std::nullopt, r, std::string(kBootstrapMissing)},
      {"no managed R", true, std::nullopt, std::nullopt, std::string(kPythonNeedsManagedR)},
  };
  for (const Case& c : cases) {
    HostDiscovery discovery;
    discovery.managed = c.managed;
    discovery.uv.executable = c.uv;
    auto checked = bootstrap_precondition_error(discovery, c.r, unused);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name;
    }
  }
}

TEST(SshPreparationHost, ARegisteredChildWaitsForTheLoopsAcknowledgment) {
  auto [sender, events] = Channel<HostEvent>::create();
  OperationHandles handles;
  ControlSink sink = register_handle(handles, sender);
  // The sink must still deliver after the test gives up its own sender.
  sender.reset();
  auto child = std::make_shared<FakeChild>(true, StopReason::NotStopped);
  // The sink blocks until its registration is answered, so the receiving side needs a thread of
  // its own; on one thread the first call would never return.
  std::thread loop([&events] {
    auto event = events.receive();
    ASSERT_TRUE(event);
    auto* registered = std::get_if<event::HandleRegistered>(&*event);
    ASSERT_NE(registered, nullptr);
    registered->acknowledgment.send(true);
    // The next registration finds the loop gone: its acknowledgment is
    // dropped unanswered.
    auto second = events.receive();
    // Returning here destroys the second event with its acknowledgment, which ends the sink's wait
    // with an error instead of leaving it blocked.
    ASSERT_TRUE(second);
  });
  EXPECT_TRUE(sink(child));
  auto refused = sink(child);
  // Joined before the first ASSERT in this thread: an early return with the thread still joinable
  // would terminate the program.
  loop.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "preparation owner stopped");
  // Both calls left an entry, although the second was refused and passed the same child. A handle
  // is therefore kept even when the loop does not acknowledge it, and duplicates are not merged.
  std::lock_guard lock(handles.mutex);
  EXPECT_EQ(handles.controls.size(), 2u);
}

TEST(SshPreparationHost, ACompletionIsConfirmedOnlyWhenEveryChildEndedAndNamesTheFirstStop) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, StopReason>> children;
    bool confirmed;
    std::optional<ControlKind> control;
  };
  // With no children there is nothing left unconfirmed, so the result is confirmed. In the last
  // row the NotStopped child is passed over, Cancelled is taken from the second child, and the
  // third child's Interrupted no longer counts.
  const Case cases[] = {
      {"no child", {}, true, std::nullopt},
      {"all ended", {{true, StopReason::NotStopped}, {true, StopReason::NotStopped}}, true, std::nullopt},
      {"one still unconfirmed", {{true, StopReason::NotStopped}, {false, StopReason::NotStopped}}, false, std::nullopt},
      {"first stop wins",
       {{true, StopReason::NotStopped}, {true, StopReason::Cancelled}, {true, StopReason::Interrupted}},
       true,
       ControlKind::Cancelled},
  };
  for (const Case& c : cases) {
    auto [sender, events] = Channel<HostEvent>::create();
    OperationHandles handles;
    for (const auto& [ended, reason] : c.children) {
      // The controls are put in directly, skipping the registration handshake. complete() itself
      // waits for no answer, so sending and receiving can share this thread.
      handles.controls.push_back(std::make_shared<FakeChild>(ended, reason));
    }
    ASSERT_TRUE(complete(9, OperationResult(json::Value(json::Null{})), handles, sender)) << c.name;
    auto event = events.receive();
    ASSERT_TRUE(event);
    auto* completed = std::get_if<event::OperationCompleted>(&*event);
    ASSERT_NE(completed, nullptr) << c.name;
    EXPECT_EQ(completed->completed.id, 9u);
    EXPECT_EQ(completed->completed.confirmed, c.confirmed) << c.name;
    EXPECT_EQ(completed->completed.control, c.control) << c.name;
  }
  // A loop that is gone cannot be told.
  auto [orphan, gone] = Channel<HostEvent>::create();
  gone.close();
  OperationHandles none;
  auto lost = complete(1, OperationResult(json::Value(json::Null{})), none, orphan);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "preparation owner stopped");
}

}  // namespace
