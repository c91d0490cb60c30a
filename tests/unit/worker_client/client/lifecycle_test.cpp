// The session lifecycle: refusals by phase and token, restart and shutdown
// deadlines, the start attempt and its interruption, and the retirement of
// a failed worker outside the lifecycle lock.

#include <thread>

#include "client_fixture.hpp"

namespace tarvick::worker_client::testing {
namespace {

constexpr const char* kReady = R"(emit {"kind":"ready"})";

class Lifecycle : public FakeRelayTest {
 public:
  std::shared_ptr<ClientRecord> client = client_for({});

  /// Takes session control and asks for a restart: the phase is then
  /// `Restarting` with a new session.
  lifecycle::RestartHandles restart() {
    Result<lifecycle::SessionControlGuard> guard = lifecycle::acquire_session_control(client);
    EXPECT_TRUE(guard.has_value());
    Result<lifecycle::RestartHandles> handles = lifecycle::request_restart(*client, guard->control());
    EXPECT_TRUE(handles.has_value()) << error_of(handles);
    return std::move(*handles);
  }
};

TEST_F(Lifecycle, RefusalsWhileRestarting) {
  SessionToken before = *lifecycle::current_session_token(*client);
  auto guard = lifecycle::acquire_session_control(client);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(error_of(lifecycle::acquire_session_control(client)), "session control is already in progress");
  EXPECT_EQ(error_of(lifecycle::current_session_token(*client)), "session control is in progress");
  auto other = std::make_shared<const SessionControlMarker>();
  EXPECT_EQ(error_of(lifecycle::request_restart(*client, other)), "session control is in progress");
  ASSERT_TRUE(lifecycle::request_restart(*client, guard->control()).has_value());

  struct Case {
    const char* what;
    std::string refusal;
  };
  std::vector<std::pair<Case, std::function<std::string()>>> cases{
      {{"acquire", "worker is restarting"}, [&] { return error_of(lifecycle::acquire_session_control(client)); }},
      {{"restart again", "worker is already restarting"},
       [&] { return error_of(lifecycle::request_restart(*client, guard->control())); }},
      {{"current token", "worker is restarting"}, [&] { return error_of(lifecycle::current_session_token(*client)); }},
      {{"old session", "worker is restarting"}, [&] { return error_of(lifecycle::ensure_current_session(*client, before)); }},
      {{"restarting state", "<no error>"}, [&] { return error_of(lifecycle::expect_restarting(*client)); }},
  };
  for (auto& [c, run] : cases) EXPECT_EQ(run(), c.refusal) << c.what;
}

TEST_F(Lifecycle, AStaleTokenIsRefusedOnceTheRestartFinished) {
  SessionToken before = *lifecycle::current_session_token(*client);
  lifecycle::RestartHandles handles = restart();
  EXPECT_LE(handles.deadline - Steady::now(), std::chrono::seconds(1));
  ASSERT_TRUE(lifecycle::finish_restart(*client, handles.session).has_value());
  EXPECT_EQ(error_of(lifecycle::ensure_current_session(*client, before)), "session restarted before the operation began");
  EXPECT_EQ(error_of(lifecycle::ensure_no_session_control(*client, before)), "session restarted before the operation began");
  EXPECT_EQ(error_of(lifecycle::admit_resolution(*client, before)), "session restarted before the operation began");
  EXPECT_EQ(lifecycle::session_standing(*client, before), Result<lifecycle::Standing>(lifecycle::Standing::Stale));
  EXPECT_TRUE(lifecycle::ensure_current_session(*client, handles.session).has_value());
  // Finishing again, or with the old token, changes nothing.
  EXPECT_TRUE(lifecycle::finish_restart(*client, before).has_value());
  EXPECT_TRUE(lifecycle::finish_restart(*client, handles.session).has_value());
  EXPECT_EQ(error_of(lifecycle::escalate_restart_to_shutdown(*client, Steady::now())), "worker restart state changed");
}

TEST_F(Lifecycle, ShutdownKeepsItsFirstDeadline) {
  auto first = Steady::now() + std::chrono::seconds(1);
  auto handles = lifecycle::begin_shutdown(*client, first);
  ASSERT_TRUE(handles.has_value());
  EXPECT_FALSE(handles->has_value());  // nothing was running
  ASSERT_TRUE(lifecycle::begin_shutdown(*client, first + std::chrono::seconds(5)).has_value());
  auto guard = client->lifecycle_mutex.lock();
  auto* phase = std::get_if<PhaseShuttingDown>(&client->lifecycle.phase);
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->deadline, first);
}

TEST_F(Lifecycle, ShutdownRefusesEverythingAfter) {
  SessionToken token = *lifecycle::current_session_token(*client);
  ASSERT_TRUE(lifecycle::begin_shutdown(*client, Steady::now()).has_value());
  EXPECT_EQ(error_of(lifecycle::current_session_token(*client)), "worker is shutting down");
  EXPECT_EQ(error_of(lifecycle::acquire_session_control(client)), "worker is shutting down");
  EXPECT_EQ(error_of(lifecycle::begin_worker_start(client, token)), "worker is shutting down");
  EXPECT_EQ(error_of(lifecycle::finish_restart(*client, token)), "worker is shutting down");
}

TEST_F(Lifecycle, AStartAttemptIsSharedAndForgottenWhenReleased) {
  SessionToken token = *lifecycle::current_session_token(*client);
  auto first = lifecycle::begin_worker_start(client, token);
  auto second = lifecycle::begin_worker_start(client, token);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());
  ASSERT_EQ(lifecycle::interrupt_start_attempt(*client), Result<bool>(true));
  EXPECT_EQ(error_of(lifecycle::admit_resolution(*client, token)), "worker startup interrupted");
  first->reset();
  second->reset();
  EXPECT_TRUE(lifecycle::admit_resolution(*client, token).has_value());
  EXPECT_EQ(lifecycle::interrupt_start_attempt(*client), Result<bool>(false));
}

TEST_F(Lifecycle, AWorkerStartedDuringAnInterruptedStartIsShutDownAtOnce) {
  auto steps = std::vector<std::string>{kReady, "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto started = client_for(steps);
  SessionToken token = *lifecycle::current_session_token(*started);
  auto attempt = lifecycle::begin_worker_start(started, token);
  ASSERT_TRUE(attempt.has_value());
  ASSERT_EQ(lifecycle::interrupt_start_attempt(*started), Result<bool>(true));
  auto begin = Steady::now();
  auto worker = spawn(started);
  EXPECT_EQ(error_of(worker), "worker startup interrupted");
  EXPECT_LT(seconds_since(begin), 5.0);
  EXPECT_TRUE(live_descendants().empty());
}

TEST_F(Lifecycle, AWorkerCompletingAfterARestartIsRefused) {
  auto steps = std::vector<std::string>{kReady, "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto started = client_for(steps);
  SessionToken old = *lifecycle::current_session_token(*started);
  {
    auto guard = lifecycle::acquire_session_control(started);
    auto handles = lifecycle::request_restart(*started, guard->control());
    ASSERT_TRUE(handles.has_value());
    ASSERT_TRUE(lifecycle::finish_restart(*started, handles->session).has_value());
  }
  auto worker = spawn_relay_worker(relay_worker_request(started, old, started->environment));
  EXPECT_EQ(error_of(worker), "session restarted before the operation began");
}

// A failed worker whose launcher takes its whole grace to retire: the
// lifecycle stays answerable meanwhile.
TEST_F(Lifecycle, RetiringAFailedWorkerDoesNotHoldTheLifecycle) {
  auto failing = client_for({"ignore_sigterm", kReady, "drain", "sleep 100000"});
  SessionToken token = *lifecycle::current_session_token(*failing);
  auto worker = spawn(failing);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  {
    auto slot = failing->worker_mutex.lock();
    failing->worker.state = std::make_unique<RelayWorker>(std::move(*worker));
  }
  Result<std::optional<WorkerOutcome>> retired = fail("not run");
  std::thread retiring([&] {
    auto slot = failing->worker_mutex.lock();
    retired = lifecycle::retire_failed_worker(*failing, failing->worker, token);
  });
  std::this_thread::sleep_for(milliseconds(500));
  // Held through the retirement the lock would stall these for seconds; the
  // bound leaves room for a loaded machine.
  auto asked = Steady::now();
  EXPECT_TRUE(lifecycle::ensure_current_session(*failing, token).has_value());
  EXPECT_LT(seconds_since(asked), 0.25);
  asked = Steady::now();
  EXPECT_TRUE(lifecycle::begin_shutdown(*failing, Steady::now() + std::chrono::seconds(1)).has_value());
  EXPECT_LT(seconds_since(asked), 0.25);
  retiring.join();
  EXPECT_THAT(error_of(retired), ::testing::HasSubstr("worker launcher did not retire within 6000 ms"));
  auto slot = failing->worker_mutex.lock();
  EXPECT_TRUE(std::holds_alternative<WorkerSlot::Retired>(failing->worker.state));
  EXPECT_TRUE(live_descendants().empty());
}

}  // namespace
}  // namespace tarvick::worker_client::testing
