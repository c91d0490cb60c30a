// The stream rules of a worker's event dispatcher thread and its readiness,
// driven by the scriptable fake relay.

#include <thread>

#include "client_fixture.hpp"
#include "worker_client/client/relay_worker.hpp"
#include "worker_client/client/worker_threads.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::testing {
namespace {

constexpr const char* kReady = R"(emit {"kind":"ready"})";

// `steps` is the script the fake relay plays, and `failure` is the complete error text, compared
// for equality and not as a prefix.
struct StartFailureCase {
  const char* name;
  std::vector<std::string> steps;
  std::string failure;
};

class StartFailure : public FakeRelayTest, public ::testing::WithParamInterface<StartFailureCase> {};

// A failed start must also clean up after itself: once `spawn` has returned, no descendant process
// may be left.
TEST_P(StartFailure, FailsTheStartWithExactlyThisText) {
  auto client = client_for(GetParam().steps);
  auto worker = spawn(client);
  EXPECT_EQ(error_of(worker), GetParam().failure);
  EXPECT_TRUE(live_descendants().empty());
}

// Output that comes too early is quoted in the failure text, while an image is only named.
// Standard error lines lose their trailing blanks, blank lines are dropped, and the rest are
// joined by line breaks. In the malformed line the unknown kind's closing quote is the 23rd
// character, which is the column reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        StartFailureCase{"output_first",
                         {R"(emit {"kind":"console_output","data":"hello"})", "drain"},
                         "worker emitted output before readiness: hello"},
        StartFailureCase{"image_first",
                         {R"(emit {"kind":"image","data":"","mime_type":"image/png"})", "drain"},
                         "worker emitted an image before readiness"},
        StartFailureCase{"other_message_first", {R"(emit {"kind":"completed"})", "drain"},
                         "worker did not report readiness"},
        // The relay failed before the worker was ready: the launcher's exit
        // status adds no text of its own.
        StartFailureCase{"relay_exits_early", {"exit 1"}, "worker relay exited before readiness"},
        // What the launcher said on its standard error is the reason.
        StartFailureCase{"relay_says_why_and_exits_early",
                         {"stderr first reason", "stderr   ", "stderr second reason  ", "exit 1"},
                         "worker relay exited before readiness: first reason\nsecond reason"},
        StartFailureCase{"malformed_line_first",
                         {"raw {\"kind\":\"no_such_event\"}", "drain"},
                         "worker relay stdout read failed: unknown variant `no_such_event`, expected one of `ready`, "
                         "`console_output`, `console_diagnostic`, `image`, `input_requested`, `input_received`, "
                         "`input_cancelled`, `r_prepared`, `r_preparation_failed`, `resolve_r`, `r_activated`, "
                         "`r_activation_failed`, `resolve_python`, `resolve_python_version`, `python_activated`, "
                         "`python_prepared`, `python_preparation_failed`, `completed`, `python_started`, `stdout`, "
                         "`stderr`, `stdout_bytes`, `stderr_bytes`, `stdout_closed`, `stderr_closed`, "
                         "`worker_sideband_closed`, `interrupt_result`, `shutdown_started`, `worker_exited`, "
                         "`worker_signaled`, `fatal` at line 1 column 23"}),
    [](const auto& info) { return std::string(info.param.name); });

// `after_ready` holds only the offending events; the test puts the ready message before them and a
// drain after them.
struct ViolationCase {
  const char* name;
  std::vector<std::string> after_ready;
  std::string failure;
};

class StreamViolation : public FakeRelayTest, public ::testing::WithParamInterface<ViolationCase> {};

// Each violation fails the worker; the next admission is refused with the
// very same words.
TEST_P(StreamViolation, FailsTheWorkerAndRefusesTheNextOperation) {
  std::vector<std::string> steps{kReady};
  steps.insert(steps.end(), GetParam().after_ready.begin(), GetParam().after_ready.end());
  steps.emplace_back("drain");
  auto client = client_for(steps);
  auto worker = spawn(client);
  // The ready message comes first, so the start itself succeeds. The violation is therefore found
  // in the worker's operation state and not in the result of `spawn`.
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  EXPECT_EQ(recorded_failure(*worker->handles.operation_state), GetParam().failure);

  // A new evaluation is offered to the failed worker only to be refused. Its error must equal the
  // recorded failure, so a caller who comes late learns the original reason.
  auto cell = evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  Result<void> refused =
      client::evaluate_in_worker(worker->handles, *client->output, protocol::Language::R, "1", cell, true);
  EXPECT_EQ(error_of(refused), GetParam().failure);
  (void)client::retire_worker_io(*worker);
}

// Some events are wrong only through their order or number: a second close, data after a close or
// after the exit, a second ready. With two fatal reports the first one is kept. The text `%%` is
// refused for its length of 2 before its characters matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamViolation,
    ::testing::Values(
        ViolationCase{"stdout_closed_twice",
                      {R"(emit {"kind":"stdout_closed"})", R"(emit {"kind":"stdout_closed"})"},
                      "worker relay closed stdout twice"},
        ViolationCase{"stdout_after_outcome",
                      {R"(emit {"kind":"worker_exited","code":0})", R"(emit {"kind":"stdout","data":"late"})"},
                      "worker relay sent an event after worker outcome"},
        ViolationCase{"stderr_after_close",
                      {R"(emit {"kind":"stderr_closed"})", R"(emit {"kind":"stderr","data":"x"})"},
                      "worker relay sent stderr after closing the stream"},
        ViolationCase{"second_ready", {kReady}, "worker sent an unexpected ready message"},
        ViolationCase{"sideband_closed_unasked", {R"(emit {"kind":"worker_sideband_closed"})"},
                      "worker sideband read failed: worker sideband closed"},
        ViolationCase{"two_fatal_reports",
                      {R"(emit {"kind":"fatal","message":"first"})", R"(emit {"kind":"fatal","message":"second"})"},
                      "first"},
        ViolationCase{"bad_base64", {R"(emit {"kind":"stdout_bytes","data":"%%"})"},
                      "relay received invalid base64 data: invalid length 2: not a multiple of 4"},
        ViolationCase{"completed_without_operation", {R"(emit {"kind":"completed"})"},
                      "worker sent an operation result without an active operation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The copier of the launcher's standard error stops at the launcher's exit:
// neither the failure text nor the retirement waits for a descendant.
TEST_F(FakeRelayTest, ADescendantHoldingTheLaunchersStderrDelaysNeitherTheReasonNorTheRetirement) {
  // The path is passed to the fake relay, which leaves the descendant's process id there for the
  // check at the end.
  std::filesystem::path pidfile = scratch / "grandchild";
  auto client = client_for({"stderr_grandchild " + pidfile.string(), "stderr the reason", "exit 1"});
  auto start = Steady::now();
  auto worker = spawn(client);
  // The descendant holds the stream for 60 s: a start that waited for it
  // would take about that long, so half of it leaves a busy machine room
  // to start the stand-in without letting a wait on the descendant pass.
  EXPECT_LT(seconds_since(start), 30.0);
  EXPECT_EQ(error_of(worker), "worker relay exited before readiness: the reason");
  // Then it was ended with the worker given up on.
  pid_t grandchild = std::stoi(read_file(pidfile));
  // `spawn` has already returned its failure, so a process still alive here would have outlived
  // the cleanup of the start.
  EXPECT_FALSE(process_alive(grandchild));
}

// The first interrupt carries the id 0, so a result for 7 matches no request. The waiting call and
// the next one both get the text of that mismatch; the fatal report that follows must not replace
// it.
TEST_F(FakeRelayTest, AnUnknownInterruptResultFailsEveryPendingAndLaterInterruptWithTheFirstText) {
  auto client = client_for({kReady, "expect interrupt", R"(emit {"kind":"interrupt_result","request_id":7})",
                            R"(emit {"kind":"fatal","message":"a later failure"})", "drain"});
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  client::WorkerHandles handles = worker->shutdown_handle();
  EXPECT_EQ(error_of(client::interrupt_worker(handles)), "worker relay sent an unexpected interrupt result");
  EXPECT_EQ(error_of(client::interrupt_worker(handles)), "worker relay sent an unexpected interrupt result");
  (void)client::retire_worker_io(*worker);
}

// A result without an `error` field means success, and one with it fails the call with that text.
// The two calls run one after the other and are answered by ids 0 and 1.
TEST_F(FakeRelayTest, InterruptsAreNumberedFromZeroAndAnsweredByTheirResult) {
  auto client = client_for({"log " + log_path().string(), kReady, "expect interrupt",
                            R"(emit {"kind":"interrupt_result","request_id":0})", "expect interrupt",
                            R"(emit {"kind":"interrupt_result","request_id":1,"error":"no worker"})", "drain"});
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  EXPECT_TRUE(client::interrupt_worker(worker->handles).has_value());
  EXPECT_EQ(error_of(client::interrupt_worker(worker->handles)), "no worker");
  (void)client::retire_worker_io(*worker);
  // The log is read after retirement because its last line, the shutdown with a grace of 0, is
  // sent by `retire_worker_io`.
  EXPECT_EQ(read_file(log_path()),
            "{\"kind\":\"interrupt\",\"request_id\":0}\n{\"kind\":\"interrupt\",\"request_id\":1}\n"
            "{\"kind\":\"shutdown\",\"grace_millis\":0}\n");
}

// The relay waits 300 ms before it reports ready. That leaves a window in which the worker is
// already installed in the client but not yet committed, and the shutdown has to land there.
TEST_F(FakeRelayTest, AShutdownBetweenReadinessAndCommitmentStopsTheStart) {
  auto client = client_for({"sleep 300", kReady, "expect shutdown", "exit 0"});
  // The starting value is an error with its own text, so a thread that never assigned a result
  // could not pass for the expected failure.
  std::expected<client::RelayWorker, client::SpawnFailure> worker =
      std::unexpected(client::SpawnFailure{Error("not run"), std::nullopt});
  std::thread start([&] { worker = spawn(client); });
  // The worker is installed before it is ready; ask it to stop then.
  std::optional<client::WorkerShutdownHandle> handle;
  // Polls for at most about one second, 200 rounds of 5 ms.
  for (int i = 0; i < 200 && !handle; ++i) {
    {
      // The mutex is held only while the handle is copied and is released before the sleep, so the
      // starting thread can take it to install the worker.
      auto guard = client->lifecycle_mutex.lock();
      handle = client->lifecycle.worker_handle;
    }
    if (!handle) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(handle.has_value());
  client::request_relay_shutdown(*handle, Steady::now(), Steady::now() + std::chrono::seconds(2));
  // The other thread writes `worker`, so it has to be joined before the result is read.
  start.join();
  EXPECT_EQ(error_of(worker), "worker stopped before readiness was committed");
  EXPECT_TRUE(live_descendants().empty());
}

// The relay answers the evaluation only after it has seen the shutdown and slept another second.
// By then the operation has been ended by the retirement, so the completion finds nothing to
// complete.
TEST_F(FakeRelayTest, ACompletionArrivingAfterRetirementIsDropped) {
  auto steps = std::vector<std::string>{kReady, "expect evaluate", "expect shutdown", "sleep 1000", R"(emit {"kind":"completed"})"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto client = client_for(steps);
  auto worker = spawn(client);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  auto cell = evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  // This text is replaced once the thread has run, which tells a real result from one that was
  // never written.
  Result<void> evaluated = fail("not run");
  std::thread running([&] {
    evaluated = client::evaluate_in_worker(worker->handles, *client->output, protocol::Language::R, "Sys.sleep(1)",
                                           cell, false);
  });
  // The cell is on its way once the worker holds it as its operation.
  for (int i = 0; i < 200; ++i) {
    {
      // The operation is looked at under its mutex, and the sleep comes after the guard has gone,
      // so the evaluating thread is not kept from registering it. Retiring before that point would
      // test a refused evaluation instead of an interrupted one.
      auto guard = worker->handles.operation_state->mutex.lock();
      if (worker->handles.operation_state->fields.operation) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Retirement runs while the other thread is still waiting for its result. It has to wake that
  // thread with an error, otherwise the join below would not return.
  std::expected<client::WorkerOutcome, client::RetireFailure> retired = client::retire_worker_io(*worker);
  running.join();
  EXPECT_EQ(error_of(evaluated), "worker stopped before operation completed");
  ASSERT_TRUE(retired.has_value()) << retired.error().error.message();
  auto* exited = std::get_if<client::WorkerOutcome::Exited>(&retired->value);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->code, 0);
  // In a live worker, a completion without an active operation is a recorded failure. After
  // retirement the same event must leave no trace, and the exit code stays 0.
  EXPECT_EQ(client::has_recorded_failure(worker->handles), Result<bool>(false));
}

// Part of a millisecond counts as a whole one: 400 microseconds give 1 and 2001 give 3, while
// exactly 2 ms stay 2. A deadline 5 ms in the past gives 0; the result is unsigned, so a negative
// remainder must not wrap round to a huge grace.
TEST(ShutdownGrace, RoundsUpToWholeMillisecondsAndIsZeroOncePassed) {
  auto now = Steady::now();
  EXPECT_EQ(client::shutdown_grace_millis(now + std::chrono::microseconds(400), now), 1u);
  EXPECT_EQ(client::shutdown_grace_millis(now + milliseconds(2), now), 2u);
  EXPECT_EQ(client::shutdown_grace_millis(now + std::chrono::microseconds(2001), now), 3u);
  EXPECT_EQ(client::shutdown_grace_millis(now, now), 0u);
  EXPECT_EQ(client::shutdown_grace_millis(now - milliseconds(5), now), 0u);
}

}  // namespace
}  // namespace tarvick::worker_client::testing
