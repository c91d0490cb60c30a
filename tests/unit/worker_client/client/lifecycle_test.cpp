// The session lifecycle: refusals by phase and token, restart and shutdown
// deadlines, the start attempt and its interruption, and the retirement of
// a failed worker outside the lifecycle lock.

#include <thread>

#include "client_fixture.hpp"

namespace tarvick::worker_client::testing {
namespace {

// One step of the fake relay's script: it reports the worker as ready.
constexpr const char* kReady = R"(emit {"kind":"ready"})";

// Each test gets a fresh client whose relay script is empty, enough for the tests that only change
// phases. Tests that start a worker make a second client with a script of its own.
class Lifecycle : public FakeRelayTest {
 public:
  std::shared_ptr<client::ClientRecord> client = client_for({});

  /// Takes session control and asks for a restart: the phase is then
  /// `Restarting` with a new session.
  client::lifecycle::RestartHandles restart() {
    // The guard is released when this function returns, but the restart goes on: the phase lasts
    // until the caller passes the returned session to `finish_restart`.
    Result<client::lifecycle::SessionControlGuard> guard = client::lifecycle::acquire_session_control(client);
    EXPECT_TRUE(guard.has_value());
    Result<client::lifecycle::RestartHandles> handles = client::lifecycle::request_restart(*client, guard->control());
    EXPECT_TRUE(handles.has_value()) << error_of(handles);
    return std::move(*handles);
  }
};

TEST_F(Lifecycle, RefusalsWhileRestarting) {
  // Taken before session control, since no token is handed out once control is held.
  client::SessionToken before = *client::lifecycle::current_session_token(*client);
  auto guard = client::lifecycle::acquire_session_control(client);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(error_of(client::lifecycle::acquire_session_control(client)), "session control is already in progress");
  EXPECT_EQ(error_of(client::lifecycle::current_session_token(*client)), "session control is in progress");
  // Control is tied to one particular marker. Another marker of the same type is refused even
  // though control is held at that moment.
  auto other = std::make_shared<const client::SessionControlMarker>();
  EXPECT_EQ(error_of(client::lifecycle::request_restart(*client, other)), "session control is in progress");
  ASSERT_TRUE(client::lifecycle::request_restart(*client, guard->control()).has_value());

  struct Case {
    const char* what;
    std::string refusal;
  };
  // The calls are wrapped in functions so that they run after the restart was requested. The guard
  // is still held, yet the refusals now name the restart: the phase is reported ahead of session
  // control. `<no error>` is what `error_of` gives for a success.
  std::vector<std::pair<Case, std::function<std::string()>>> cases{
      {{"acquire", "worker is restarting"},
       [&] { return error_of(client::lifecycle::acquire_session_control(client)); }},
      {{"restart again", "worker is already restarting"},
       [&] { return error_of(client::lifecycle::request_restart(*client, guard->control())); }},
      {{"current token", "worker is restarting"},
       [&] { return error_of(client::lifecycle::current_session_token(*client)); }},
      {{"old session", "worker is restarting"},
       [&] { return error_of(client::lifecycle::ensure_current_session(*client, before)); }},
      {{"restarting state", "<no error>"}, [&] { return error_of(client::lifecycle::expect_restarting(*client)); }},
  };
  for (auto& [c, run] : cases) EXPECT_EQ(run(), c.refusal) << c.what;
}

// Finishing the restart makes `handles.session` the current session. The earlier token then fails
// each check that takes one, whereas during the restart it was refused because of the phase.
TEST_F(Lifecycle, AStaleTokenIsRefusedOnceTheRestartFinished) {
  client::SessionToken before = *client::lifecycle::current_session_token(*client);
  client::lifecycle::RestartHandles handles = restart();
  // The time left only shrinks after the request, so a slow machine cannot break this upper bound
  // of one second.
  EXPECT_LE(handles.deadline - Steady::now(), std::chrono::seconds(1));
  ASSERT_TRUE(client::lifecycle::finish_restart(*client, handles.session).has_value());
  EXPECT_EQ(error_of(client::lifecycle::ensure_current_session(*client, before)),
            "session restarted before the operation began");
  EXPECT_EQ(error_of(client::lifecycle::ensure_no_session_control(*client, before)),
            "session restarted before the operation began");
  EXPECT_EQ(error_of(client::lifecycle::admit_resolution(*client, before)),
            "session restarted before the operation began");
  // Here staleness is an ordinary answer and not an error, so a caller can tell it apart from a
  // refusal.
  EXPECT_EQ(client::lifecycle::session_standing(*client, before),
            Result<client::lifecycle::Standing>(client::lifecycle::Standing::Stale));
  EXPECT_TRUE(client::lifecycle::ensure_current_session(*client, handles.session).has_value());
  // Finishing again, or with the old token, changes nothing.
  EXPECT_TRUE(client::lifecycle::finish_restart(*client, before).has_value());
  EXPECT_TRUE(client::lifecycle::finish_restart(*client, handles.session).has_value());
  // Only a restart still under way can be turned into a shutdown, and this one has already
  // finished.
  EXPECT_EQ(error_of(client::lifecycle::escalate_restart_to_shutdown(*client, Steady::now())),
            "worker restart state changed");
}

TEST_F(Lifecycle, ShutdownKeepsItsFirstDeadline) {
  auto first = Steady::now() + std::chrono::seconds(1);
  auto handles = client::lifecycle::begin_shutdown(*client, first);
  ASSERT_TRUE(handles.has_value());
  EXPECT_FALSE(handles->has_value());  // nothing was running
  // The second call asks for five seconds more and succeeds, but the recorded deadline stays at
  // `first`, so repeated requests cannot postpone the end.
  ASSERT_TRUE(client::lifecycle::begin_shutdown(*client, first + std::chrono::seconds(5)).has_value());
  // The phase is part of the state this mutex guards, and the pointer taken from it below is valid
  // only while the lock is held.
  auto guard = client->lifecycle_mutex.lock();
  auto* phase = std::get_if<client::PhaseShuttingDown>(&client->lifecycle.phase);
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->deadline, first);
}

TEST_F(Lifecycle, ShutdownRefusesEverythingAfter) {
  // Obtained first, because a client that is shutting down gives out no token. With this valid one
  // the refusals below can come only from the phase.
  client::SessionToken token = *client::lifecycle::current_session_token(*client);
  ASSERT_TRUE(client::lifecycle::begin_shutdown(*client, Steady::now()).has_value());
  EXPECT_EQ(error_of(client::lifecycle::current_session_token(*client)), "worker is shutting down");
  EXPECT_EQ(error_of(client::lifecycle::acquire_session_control(client)), "worker is shutting down");
  EXPECT_EQ(error_of(client::lifecycle::begin_worker_start(client, token)), "worker is shutting down");
  // Outside a restart this call otherwise succeeds without effect. Its refusal here means that a
  // restart finishing late cannot bring the session back.
  EXPECT_EQ(error_of(client::lifecycle::finish_restart(*client, token)), "worker is shutting down");
}

// Two starts in the same session receive the same attempt object, so one interruption reaches
// both. The client remembers the attempt, and its interruption, only as long as a caller holds it.
TEST_F(Lifecycle, AStartAttemptIsSharedAndForgottenWhenReleased) {
  client::SessionToken token = *client::lifecycle::current_session_token(*client);
  auto first = client::lifecycle::begin_worker_start(client, token);
  auto second = client::lifecycle::begin_worker_start(client, token);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());
  // True means that there was an attempt to interrupt. After both holders have let go, the same
  // call at the end gives false.
  ASSERT_EQ(client::lifecycle::interrupt_start_attempt(*client), Result<bool>(true));
  EXPECT_EQ(error_of(client::lifecycle::admit_resolution(*client, token)), "worker startup interrupted");
  // Both references have to go before resolution is admitted again.
  first->reset();
  second->reset();
  EXPECT_TRUE(client::lifecycle::admit_resolution(*client, token).has_value());
  EXPECT_EQ(client::lifecycle::interrupt_start_attempt(*client), Result<bool>(false));
}

TEST_F(Lifecycle, AWorkerStartedDuringAnInterruptedStartIsShutDownAtOnce) {
  // The scripted worker becomes ready and then waits to be told to shut down, so it ends in an
  // orderly way only if the client sends that command.
  auto steps = std::vector<std::string>{kReady, "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto started = client_for(steps);
  client::SessionToken token = *client::lifecycle::current_session_token(*started);
  auto attempt = client::lifecycle::begin_worker_start(started, token);
  ASSERT_TRUE(attempt.has_value());
  // Interrupting before the spawn fixes the order without a race. `attempt` stays in scope until
  // the end, since releasing it would make the client forget the interruption.
  ASSERT_EQ(client::lifecycle::interrupt_start_attempt(*started), Result<bool>(true));
  auto begin = Steady::now();
  auto worker = spawn(started);
  EXPECT_EQ(error_of(worker), "worker startup interrupted");
  EXPECT_LT(seconds_since(begin), 5.0);
  // A refused start must also leave no process behind.
  EXPECT_TRUE(live_descendants().empty());
}

TEST_F(Lifecycle, AWorkerCompletingAfterARestartIsRefused) {
  auto steps = std::vector<std::string>{kReady, "expect shutdown"};
  for (const std::string& step : orderly_end()) steps.push_back(step);
  auto started = client_for(steps);
  client::SessionToken old = *client::lifecycle::current_session_token(*started);
  {
    // The whole restart happens within this scope, so the guard is gone before the spawn and the
    // refusal is due to the old token alone.
    auto guard = client::lifecycle::acquire_session_control(started);
    auto handles = client::lifecycle::request_restart(*started, guard->control());
    ASSERT_TRUE(handles.has_value());
    ASSERT_TRUE(client::lifecycle::finish_restart(*started, handles->session).has_value());
  }
  // Built with the token from before the restart, as a start would be that was already under way
  // when the session changed.
  auto worker = client::spawn_relay_worker(client::relay_worker_request(started, old, started->environment));
  EXPECT_EQ(error_of(worker), "session restarted before the operation began");
}

// A failed worker whose launcher takes its whole grace to retire: the
// lifecycle stays answerable meanwhile.
TEST_F(Lifecycle, RetiringAFailedWorkerDoesNotHoldTheLifecycle) {
  // The script ignores SIGTERM and then sleeps far longer than the grace period, so retirement has
  // to run into its time limit.
  auto failing = client_for({"ignore_sigterm", kReady, "drain", "sleep 100000"});
  client::SessionToken token = *client::lifecycle::current_session_token(*failing);
  auto worker = spawn(failing);
  ASSERT_TRUE(worker.has_value()) << error_of(worker);
  {
    // The scope gives the worker mutex back before the retiring thread needs it.
    auto slot = failing->worker_mutex.lock();
    failing->worker.state = std::make_unique<client::RelayWorker>(std::move(*worker));
  }
  // Starts as a failure so that the final check cannot pass unless the thread stored a result.
  Result<std::optional<client::WorkerOutcome>> retired = fail("not run");
  // The thread holds the worker mutex throughout the retirement. The calls made meanwhile need the
  // lifecycle mutex, and that is the one that has to stay free.
  std::thread retiring([&] {
    auto slot = failing->worker_mutex.lock();
    retired = client::lifecycle::retire_failed_worker(*failing, failing->worker, token);
  });
  // Gives the thread time to get into its wait, which lasts about six seconds, so the calls below
  // fall in the middle of it.
  std::this_thread::sleep_for(milliseconds(500));
  // Held through the retirement the lock would stall these for seconds; the
  // bound leaves room for a loaded machine.
  auto asked = Steady::now();
  EXPECT_TRUE(client::lifecycle::ensure_current_session(*failing, token).has_value());
  EXPECT_LT(seconds_since(asked), 0.25);
  asked = Steady::now();
  // This call changes the phase, so it shows that the lifecycle can be written as well as read
  // during a retirement.
  EXPECT_TRUE(client::lifecycle::begin_shutdown(*failing, Steady::now() + std::chrono::seconds(1)).has_value());
  EXPECT_LT(seconds_since(asked), 0.25);
  // `retired` may be read only after the join, and a thread still joinable when destroyed would
  // end the program.
  retiring.join();
  EXPECT_THAT(error_of(retired), ::testing::HasSubstr("worker launcher did not retire within 6000 ms"));
  auto slot = failing->worker_mutex.lock();
  // The slot ends as retired although the retirement reported an error, so a launcher that
  // overruns its time does not leave the failed worker in place.
  EXPECT_TRUE(std::holds_alternative<client::WorkerSlot::Retired>(failing->worker.state));
  EXPECT_TRUE(live_descendants().empty());
}

}  // namespace
}  // namespace tarvick::worker_client::testing
