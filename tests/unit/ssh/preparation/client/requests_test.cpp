/*
 * Runs the blocking request functions against a real owner and a scripted host, and checks what
 * their caller gets back. A request travels as an event to the owner thread and from there as an
 * input to the host thread; the host's outputs come back over the same event channel and end in
 * the caller's reply. The client holds the id counter and the failure latch for all its requests,
 * so a result that cannot be decoded also stops the ones after it. The run ids recorded by the
 * host show which requests got that far.
 */
#include "ssh/preparation/client/requests.hpp"

#include "ssh/preparation/client/remote_preparation.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/json/reader.hpp"

namespace tarvick::ssh::preparation::client {
namespace {

json::Value value_of(std::string_view text) { return *json::parse(text); }

/// A session whose owner runs on its own thread and whose host is a thread
/// of the test: it answers each `Run` with what `answer` says, each cancel
/// with its acknowledgment and a cancelled completion, and `Close` with
/// `Closed`.
class FakeSession {
 public:
  using Answer = std::function<OperationResult(const input::Run&)>;

  // Two channels link the threads: events lead into the owner, from callers and host alike, and
  // inputs lead from the owner to the host.
  explicit FakeSession(Answer answer) : answer_(std::move(answer)) {
    auto [events, events_in] = Channel<ClientEvent>::create();
    auto [inputs, inputs_in] = Channel<Input>::create();
    client_.events = events;
    client_.state = std::make_shared<FailureLatch>();
    auto [discovery_reply, discovery] = Channel<Result<json::Value>>::create();
    owner_.emplace([inputs = std::move(inputs)](Input m) { return inputs.send(std::move(m)); }, client_.state,
                   std::move(discovery_reply), std::make_shared<PreparationControlState>());
    // Called before the owner thread exists, so two threads never use the owner at once. The Open
    // it sends waits in the channel until the host thread runs.
    owner_->start(input::Open{}, std::chrono::steady_clock::now());
    owner_thread_ = std::thread([this, r = std::move(events_in)]() mutable { run_owner(*owner_, r); });
    host_thread_ = std::thread([this, events, in = std::move(inputs_in)]() mutable { host(events, in); });
    // Blocks until the host has greeted and answered the discovery, so a test starts with a
    // session that is ready for requests.
    if (!discovery.receive().has_value()) ADD_FAILURE() << "no discovery";
  }
  // In a live session shutdown has to come before the joins: its Close makes the host loop return,
  // and the Closed that follows ends the owner. A test that has already shut the session down can
  // still be torn down this way.
  ~FakeSession() {
    (void)shutdown(client_);
    client_.events.reset();
    owner_thread_.join();
    host_thread_.join();
  }

  SshPreparationClient& client() { return client_; }
  // Returns a copy made under the lock, because the host thread appends to the list while tests
  // read it.
  std::vector<std::uint64_t> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  void host(const EventSender& events, Channel<Input>::Receiver& in) {
    auto say = [&](preparation::Output m) { events.send(event::Output{std::move(m)}); };
    say(output::Hello{});
    say(output::Completed{0, OperationResult(value_of(R"({"managed":true,"selections":{}})")), std::nullopt, true});
    std::optional<input::Run> running;
    // The Open that arrives first matches none of the branches and is passed over. The loop ends
    // on Close, or when the channel has nothing more to deliver.
    while (auto message = in.receive()) {
      if (auto* run = std::get_if<input::Run>(&*message)) {
        {
          // Recorded before the answer goes out, so a caller that has its reply finds its id in
          // runs().
          std::lock_guard lock(mutex_);
          runs_.push_back(run->id);
        }
        if (std::holds_alternative<operation::Bootstrap>(run->operation)) {
          running = *run;  // runs until it is cancelled
          continue;
        }
        say(output::Completed{run->id, answer_(*run), std::nullopt, true});
      } else if (auto* control = std::get_if<input::Control>(&*message)) {
        // The acknowledgment goes out first, then the completion with the same control kind. A
        // control for an id that is not held here gets the acknowledgment alone.
        say(output::Controlled{control->id, ControlResult(true)});
        if (running && running->id == control->id) {
          say(output::Completed{control->id, OperationResult(json::Value(json::Null{})), control->control, true});
          running.reset();
        }
      } else if (std::holds_alternative<input::Close>(*message)) {
        say(output::Closed{});
        return;
      }
    }
  }

  Answer answer_;
  SshPreparationClient client_;
  std::optional<Owner> owner_;
  std::thread owner_thread_;
  std::thread host_thread_;
  std::mutex mutex_;
  std::vector<std::uint64_t> runs_;
};

// The admission step that lets an operation through; a test that needs a refusal passes its own
// function.
Result<void> admitted(const SharedOperationControl&) { return {}; }

ManagedR library() { return ManagedR{"/srv/r-lib", {"/srv/r-lib"}, {"dplyr"}}; }

TEST(SshPreparationRequests, ResultsAreDecodedIntoEachInstancesType) {
  FakeSession session([](const input::Run& run) -> OperationResult {
    if (std::holds_alternative<operation::R>(run.operation)) return *write_managed_r(library());
    if (std::holds_alternative<operation::PythonVersion>(run.operation)) return json::Value::string("3.12.4");
    if (std::holds_alternative<operation::Python>(run.operation)) {
      return value_of(R"({"python":"/srv/py/bin/python","requirements":{"packages":["numpy"]}})");
    }
    return json::Value(json::Null{});
  });
  ControlSlot slot;
  auto managed = request_managed_r(session.client(), operation::R{{"dplyr"}}, admitted, slot);
  ASSERT_TRUE(managed.has_value()) << managed.error().message();
  EXPECT_EQ(*managed, library());
  ASSERT_TRUE(slot.has_value());
  // An operation that ended by itself also counts as stopped: was_stopped tells that it is over,
  // stop_reason whether someone asked for that.
  EXPECT_TRUE((*slot)->was_stopped());
  EXPECT_EQ((*slot)->stop_reason(), StopReason::NotStopped);

  auto version = request_python_version(session.client(), operation::PythonVersion{{">=3.11"}, library()}, admitted);
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, "3.12.4");
  auto python = request_python(session.client(), operation::Python{{{"numpy"}, {}, {}}, std::nullopt}, admitted);
  ASSERT_TRUE(python.has_value()) << python.error().message();
  EXPECT_EQ(python->python, "/srv/py/bin/python");
  // This request has no value to return, so the host's null decodes to a plain success.
  ControlSlot duckdb_slot;
  EXPECT_EQ(request_duckdb(session.client(), operation::Duckdb{library(), {"httpfs"}}, admitted, duckdb_slot),
            Result<void>());
  // Ids run on across the different kinds of request. They start at 1 because 0 was the discovery.
  EXPECT_EQ(session.runs(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(SshPreparationRequests, TheHostsErrorReachesTheCallerAndTheSessionGoesOn) {
  // An error reported in a well-formed result concerns one request: its text reaches the caller
  // unchanged, and the next request still goes out, as id 2. A result of the wrong shape, tested
  // below, ends the whole session instead.
  FakeSession session([](const input::Run&) { return OperationResult(std::unexpect, "ir failed: no network"); });
  ControlSlot slot;
  EXPECT_EQ(request_managed_r(session.client(), operation::R{{"x"}}, admitted, slot),
            Result<ManagedR>(fail("ir failed: no network")));
  EXPECT_EQ(request_managed_r(session.client(), operation::R{{"y"}}, admitted, slot),
            Result<ManagedR>(fail("ir failed: no network")));
  EXPECT_EQ(session.runs(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(SshPreparationRequests, AResultOfTheWrongShapeBreaksTheSessionForEveryLaterRequest) {
  // `request` reduces results of different types to Result<void>, so that one table can hold them
  // all.
  struct Case {
    const char* what;
    std::string result;
    std::function<Result<void>(SshPreparationClient&)> request;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a version that is a number", "3",
       [](SshPreparationClient& c) {
         auto r = request_python_version(c, operation::PythonVersion{{}, library()}, admitted);
         return r ? Result<void>() : std::unexpected(r.error());
       },
       "invalid remote preparation result: invalid type: integer `3`, expected a string"},
      {"a DuckDB result that is not null", "true",
       [](SshPreparationClient& c) {
         ControlSlot slot;
         return request_duckdb(c, operation::Duckdb{library(), {}}, admitted, slot);
       },
       "invalid remote preparation result: invalid type: boolean `true`, expected unit"},
      {"a library without its requirements", R"({"library":"/l","r_libs":{"Unix":[]}})",
       [](SshPreparationClient& c) {
         ControlSlot slot;
         auto r = request_managed_r(c, operation::R{{}}, admitted, slot);
         return r ? Result<void>() : std::unexpected(r.error());
       },
       "invalid remote preparation result: missing field `requirements`"},
  };
  for (auto& c : cases) {
    FakeSession session([&](const input::Run&) { return OperationResult(value_of(c.result)); });
    EXPECT_EQ(c.request(session.client()), Result<void>(fail(c.error))) << c.what;
    ControlSlot slot;
    // The second request is well formed, yet it gets the first one's error. It is stopped before
    // it takes an id, which is why the host has seen run 1 alone and next_id still stands at 2.
    EXPECT_EQ(request_managed_r(session.client(), operation::R{{}}, admitted, slot), Result<ManagedR>(fail(c.error)))
        << c.what;
    EXPECT_EQ(session.runs(), (std::vector<std::uint64_t>{1})) << c.what << ": the later request was sent";
    EXPECT_EQ(session.client().next_id.load(), 2u) << c.what;
  }
}

TEST(SshPreparationRequests, ARunTooLargeToSendSpendsItsIdAndLeavesTheSessionUsable) {
  FakeSession session([](const input::Run&) { return OperationResult(json::Value::string("3.12")); });
  ControlSlot slot;
  // The package name alone fills kMaxMessageBytes, so the fields around it push the message over
  // the limit. It is refused without reaching the host, but id 1 is spent, and the next request
  // runs as 2.
  auto huge = request_managed_r(session.client(), operation::R{{std::string(kMaxMessageBytes, 'a')}}, admitted, slot);
  EXPECT_EQ(huge, Result<ManagedR>(fail("SSH preparation message exceeds 1 MiB")));
  auto next = request_python_version(session.client(), operation::PythonVersion{{}, library()}, admitted);
  EXPECT_EQ(next, Result<std::string>("3.12"));
  EXPECT_EQ(session.runs(), (std::vector<std::uint64_t>{2}));
}

TEST(SshPreparationRequests, ARefusedAdmissionCancelsTheOperationAndWaitsForItsEnd) {
  FakeSession session([](const input::Run&) { return OperationResult(json::Value(json::Null{})); });
  ControlSlot slot;
  // Bootstrap runs on the fake host until it is cancelled.
  auto refused = request_duckdb(
      session.client(), operation::Bootstrap{},
      [](const SharedOperationControl&) { return Result<void>(fail("the session is restarting")); }, slot);
  // The caller gets the admission's own error, not the text of a cancelled preparation.
  EXPECT_EQ(refused, Result<void>(fail("the session is restarting")));
  ASSERT_TRUE(slot.has_value());
  // The fake host completes a Bootstrap only in reply to a control, so this can hold only if the
  // refusal sent a cancel and waited for the completion.
  EXPECT_TRUE((*slot)->was_stopped()) << "the refusal returned before the host completed the operation";
  EXPECT_EQ((*slot)->stop_reason(), StopReason::Cancelled);
}

TEST(SshPreparationRequests, OnlyTheFirstShutdownClosesTheSession) {
  FakeSession session([](const input::Run&) { return OperationResult(json::Value(json::Null{})); });
  EXPECT_EQ(shutdown(session.client()), Result<void>());
  // The second call finds the session closed and still reports success, so a caller need not know
  // whether someone else closed it first. A request made afterwards fails.
  EXPECT_EQ(shutdown(session.client()), Result<void>());
  ControlSlot slot;
  EXPECT_EQ(request_managed_r(session.client(), operation::R{{}}, admitted, slot),
            Result<ManagedR>(fail("SSH preparation owner stopped")));
}

TEST(SshPreparationRequests, TheResolversRoadAdmitsEveryRequestAndFillsTheCallersControlCell) {
  FakeSession session([](const input::Run& run) -> OperationResult {
    if (std::holds_alternative<operation::R>(run.operation)) return *write_managed_r(library());
    return json::Value::string("3.11.9");
  });
  // The client belongs to `session`, so the shared pointer gets a deleter that does nothing.
  // `session` is declared first and therefore outlives both the pointer and `remote`.
  auto client = std::shared_ptr<SshPreparationClient>(&session.client(), [](SshPreparationClient*) {});
  RemotePreparation remote(client);
  std::vector<SharedOperationControl> admitted_controls;
  std::optional<SharedOperationControl> cell;
  // One context serves a whole resolution: the cell shows the caller the control, and the callback
  // is asked for admission again at the next request.
  resolver::process::ResolutionContext context{&cell, [&](SharedOperationControl control) {
                                                 admitted_controls.push_back(std::move(control));
                                                 return Result<void>();
                                               }};
  auto managed = remote.managed_r({"dplyr"}, context);
  ASSERT_TRUE(managed.has_value()) << managed.error().message();
  EXPECT_EQ(*managed, from_wire(library()));
  ASSERT_TRUE(cell.has_value());
  ASSERT_EQ(admitted_controls.size(), 1u);
  // The cell and the admission callback are given the same control, so a stop through either one
  // reaches the same operation.
  EXPECT_EQ(admitted_controls[0], *cell);

  auto version = remote.python_version({">=3.11"}, *managed, context);
  EXPECT_EQ(version, Result<std::string>("3.11.9"));
  EXPECT_EQ(admitted_controls.size(), 2u) << "a later request of the same resolution is admitted too";
  // Without a managed R this request is turned down before it is sent, so the host's list stays at
  // two runs.
  EXPECT_EQ(remote.python_version({">=3.11"}, std::nullopt, context),
            Result<std::string>(fail("remote Python bootstrap requires managed R")));
  EXPECT_EQ(session.runs(), (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace tarvick::ssh::preparation::client
