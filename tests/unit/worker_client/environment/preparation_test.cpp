// Requirement preparation: requirements alone and before a cell, with and
// without a running worker, against the resolver stand-ins, the fake relay
// as the worker and an in-process SSH preparation session.

#include <thread>

#include "resolver/managed_duckdb/resolver.hpp"
#include "session_fixture.hpp"
#include "worker_client/environment/worker_start.hpp"

namespace tarvick::worker_client::testing {
namespace {

Strings tools_and_first_arguments(const std::vector<LogEntry>& entries) {
  Strings seen;
  for (const LogEntry& entry : entries) {
    std::string line = entry.tool;
    for (std::size_t i = 0; i < entry.argv.size() && i < 2; ++i) line += " " + entry.argv[i];
    seen.push_back(line);
  }
  return seen;
}

TEST_F(SessionTest, RequirementsAloneBeforeAnyWorkerPrepareTheBuiltInDefaultsOnceAndInOrder) {
  install("ir");
  install("uv");
  auto client = discovered_client();
  // The session has not resolved anything yet; the first preparation has to bring in the defaults
  // and move the stage to Configured.
  ASSERT_EQ(client->environment->resolver, env::ResolverStage::BuiltInBootstrap);
  EXPECT_TRUE(client->dynamic_environment_resolution.load());

  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({}, {}, {"fts"}))), "prepared");
  std::vector<LogEntry> entries = log();
  // The order matters: the DuckDB installer runs with the R library that the step before it
  // resolved, so it cannot come earlier.
  ASSERT_EQ(tools_and_first_arguments(entries),
            (Strings{"ir --version", "ir run --rscript", "Rscript --vanilla -e", "uv python list", "uv tool run"}));
  const std::string rscript = scratch_.path() + "/rhome/bin/Rscript";
  Strings resolve{"run", "--rscript", rscript};
  for (const char* name : {"DBI", "arrow", "duckdb", "nanoarrow", "reticulate", "tidyverse"}) {
    resolve.push_back("--with");
    resolve.push_back(name);
  }
  // Compares only the leading arguments: 3 fixed ones and 6 packages with a --with each make 15.
  // Whatever follows them is left unchecked.
  Strings logged_resolve(entries[1].argv.begin(), entries[1].argv.begin() + static_cast<long>(resolve.size()));
  EXPECT_EQ(logged_resolve, resolve);
  EXPECT_EQ(entries[2].argv.back(), std::string(resolver::managed_duckdb::installer_script()));
  // Only fts was asked for; icu and json come from the defaults, and the merged set is sent in
  // sorted order.
  EXPECT_EQ(entries[2].stdin_text, R"({"extensions":["fts","icu","json"]})");
  EXPECT_EQ(entries[2].env.at("R_LIBS"), library_);

  const client::SessionEnvironment& state = *client->environment;
  EXPECT_EQ(state.resolver, env::ResolverStage::Configured);
  ASSERT_TRUE(state.current_r);
  EXPECT_EQ(state.current_r->library, library_);
  // The session records the merged set and not just the request, which lets the repeated request
  // below be recognised as already met.
  EXPECT_EQ(state.duckdb, (std::set<std::string>{"fts", "icu", "json"}));
  auto* python = std::get_if<env::PythonResolved>(&state.python);
  ASSERT_NE(python, nullptr);
  EXPECT_EQ(python->python.python, "/usr/bin/python3");
  // The next worker starts with the library first and the manifest, not the
  // interpreter path.
  client::RelayWorkerRequest request = client::relay_worker_request(
      client, client::lifecycle::current_session_token(*client).value(), client->environment);
  ASSERT_TRUE(request.managed_r);
  EXPECT_EQ(request.managed_r->r_libs, library_);
  ASSERT_TRUE(request.python);
  auto* managed = std::get_if<client::PythonSelection::Managed>(&request.python->choice);
  ASSERT_NE(managed, nullptr);
  // The worker is given the package manifest although the session also knows the resolved
  // interpreter's path.
  EXPECT_EQ(mp::write_requirement_manifest(managed->manifest), R"({"packages":["numpy","pandas"]})");

  // The same requirements again: nothing runs.
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({}, {}, {"fts"}))), "prepared");
  // The log still has the five entries of the first preparation.
  EXPECT_EQ(log().size(), entries.size());
  expect_no_process_left();
}

TEST_F(SessionTest, ADuckdbOnlyAdditionOnARunningWorkerInstallsIntoEveryActivatedLibraryWithoutTellingTheWorker) {
  std::string first = scratch_.path() + "/first";
  std::string second = scratch_.path() + "/second";
  fs::create_directories(first);
  fs::create_directories(second);
  const std::string rscript = scratch_.path() + "/rhome/bin/Rscript";
  client::SessionEnvironment state;
  state.resolver = env::ResolverStage::Configured;
  state.configured = resolver::managed_r::RPackageResolver{bin_ + "/ir", "ir", {}, rscript};
  // Two libraries are active in this session, and the second has a search path longer than its own
  // directory. The difference shows which of the two values reaches the installer.
  state.activated_r = {{first, first, rscript, {"DBI"}}, {second, second + ":/extra", rscript, {"DBI", "sf"}}};
  state.current_r = state.activated_r.back();
  // icu is already installed, so the request for fts is an addition and not a first installation.
  state.duckdb = {"icu"};
  state.python = env::PythonNotResolved{};
  std::string commands = scratch_.path() + "/commands";
  auto client = client_with(std::move(state), {"log " + commands, kReady, "drain"});
  start_worker(client);

  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({}, {}, {"fts"}))), "prepared");
  std::vector<LogEntry> entries = log();
  // One installer run for each activated library, and no R or Python resolution beside them.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].env.at("R_LIBS"), first);
  // R_LIBS gets the library's whole search path, including the extra entry, and not only its
  // directory.
  EXPECT_EQ(entries[1].env.at("R_LIBS"), second + ":/extra");
  // Each run gets the full set: the recorded icu and the new fts become ["fts","icu"].
  for (const LogEntry& entry : entries) EXPECT_EQ(entry.stdin_text, R"({"extensions":["fts","icu"]})");
  EXPECT_EQ(client->environment->duckdb, (std::set<std::string>{"fts", "icu"}));
  // The worker is stopped before its command log is read, so no later command can be missed by the
  // check.
  stop_worker(client);
  EXPECT_EQ(relay_commands(commands).find("prepare_"), std::string::npos) << relay_commands(commands);
}

TEST_F(SessionTest, AFailedRActivationRequiresARestartForEveryLaterChange) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  fs::create_directories(library_);
  std::string commands = scratch_.path() + "/commands";
  // The relay refuses the first R activation and then takes further input without answering, so a
  // second prepare_r would get no reply from this script.
  auto client = client_with(remote_environment(ssh),
                            {"log " + commands, kReady, "expect prepare_r",
                             R"(emit {"kind":"r_preparation_failed","message":"package 'dplyr' could not be loaded"})",
                             "drain"});
  start_worker(client);
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"dplyr"}, {}, {}))),
            "reply: [package 'dplyr' could not be loaded; further requirement changes are unavailable until session "
            "restart]");
  // The library was resolved before the worker refused it: the failure lies in the activation and
  // not in the resolution.
  EXPECT_EQ(ssh->operations, (Strings{"R dplyr"}));
  // A change is refused now; what the session has is still fine.
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))), "restart required");
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({}, {}, {}))), "prepared");
  // The refused request for sf was turned away before any remote operation started.
  EXPECT_EQ(ssh->operations.size(), 1u);
  // The library that failed to activate must not be recorded as the current one.
  EXPECT_FALSE(client->environment->current_r);

  // A restart clears the mark; its new worker is not started yet.
  auto control = client::lifecycle::acquire_session_control(client);
  ASSERT_TRUE(control);
  auto handles = client::lifecycle::request_restart(*client, control->control());
  ASSERT_TRUE(handles) << handles.error().message();
  stop_worker(client);
  {
    auto guard = client->worker_mutex.lock();
    // Puts the slot into the state of a session whose worker has yet to start, before
    // finish_restart opens the new session.
    client->worker.state = client::WorkerSlot::NotStarted{};
  }
  ASSERT_TRUE(client::lifecycle::finish_restart(*client, handles->session));
  prep::RequirementsSlot slot(requirements({"sf"}, {}, {}));
  // Uses the session token that the restart returned, so the preparation belongs to the new
  // session and not to the one that failed.
  EXPECT_EQ(outcome_of(prep::prepare_requirements(client, slot, handles->session, true)), "prepared");
  EXPECT_EQ(ssh->operations, (Strings{"R dplyr", "R sf"}));
  ASSERT_TRUE(client->environment->current_r);
  // Only sf is listed: dplyr, whose activation failed, is not carried over into the new session.
  EXPECT_EQ(client->environment->current_r->requirements, (Strings{"sf"}));
}

TEST_F(SessionTest, ARestartDuringThePythonActivationCancelsThePreparation) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  fs::create_directories(library_);
  std::string started = scratch_.path() + "/python-started";
  // The sleep step delays the relay's answer, so the restart can begin while the preparation is
  // still under way.
  auto client = client_with(remote_environment(ssh), {kReady, "expect prepare_python", "sleep 400",
                                                      R"(emit {"kind":"python_prepared"})", "drain"});
  start_worker(client);
  // Taken on the test thread before the other one starts, so that thread needs only the operation
  // state and not the worker slot.
  client::WorkerHandles handles = client->worker.running()->handles;
  std::thread restart([&] {
    // Once the worker holds the Python preparation, a restart begins.
    bool preparing = false;
    // Looks every 5 ms for at most 20 s. The lock is released before each sleep; holding it would
    // keep the preparation from registering its operation.
    for (auto until = Steady::now() + std::chrono::seconds(20); !preparing && Steady::now() < until;) {
      {
        auto guard = handles.operation_state->mutex.lock();
        preparing = handles.operation_state->fields.operation.has_value();
      }
      if (!preparing) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(preparing) << "the worker was not sent the Python preparation within 20 s";
    auto guard = client->lifecycle_mutex.lock();
    // Only the phase is changed and the worker is left alone, so the cancellation must come from
    // noticing the phase and not from a lost worker.
    client->lifecycle.phase = client::PhaseRestarting{Steady::now() + std::chrono::seconds(1)};
  });
  // A copy, kept to show below that the cancelled preparation left the recorded interpreter as it
  // was.
  auto before = std::get<env::PythonResolved>(client->environment->python).python;
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({}, {"polars"}, {}))),
            "error: Python preparation cancelled by restart");
  restart.join();
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python, before);
  stop_worker(client);
}

TEST_F(SessionTest, PreparationWhileACellRunsOnlyPassesWhenNothingChanges) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  client::SessionEnvironment state = remote_environment(ssh);
  // DBI counts as already present, so a request for it changes nothing while one for sf does.
  state.current_r = client::ManagedR{library_, library_, "", {"DBI"}};
  auto client = client_with(std::move(state));
  auto cell = evaluation::new_evaluation(client->output, {}, std::nullopt, false, evaluation::schedule_on(client->timers));
  {
    // Filling the evaluation slot is enough to make the session count as busy; no cell is sent to
    // a worker.
    auto slot = client::lock_evaluation(*client);
    ASSERT_TRUE(slot);
    **slot = std::pair{client::lifecycle::current_session_token(*client).value(), cell};
  }
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"DBI"}, {}, {}))), "prepared");
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))),
            "error: worker is already evaluating a cell; poll it before preparing requirements");
  {
    auto guard = client->lifecycle_mutex.lock();
    // With this mark set, the same request for sf gets another answer: polling the cell would not
    // help, only a restart would.
    client->lifecycle.environment_changed = true;
  }
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))), "restart required");
  prep::RequirementsSlot slot(requirements({"sf"}, {}, {}));
  // For a cell's own requirements the running cell is reported first, even with the mark set.
  EXPECT_EQ(outcome_of(prep::prepare_requirements(client, slot,
                                                  client::lifecycle::current_session_token(*client).value(), true)),
            "error: worker is already evaluating a cell; poll it before preparing requirements");
  // The environment lock held elsewhere (a worker start) is never waited for.
  auto held = client->environment_mutex.lock();
  // DBI passed earlier in this test but is refused now. This thread holds the lock itself, so a
  // call that waited for it would never return.
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"DBI"}, {}, {}))),
            "error: worker is already evaluating a cell; poll it before preparing requirements");
  // None of the requests, passed or refused, may have reached the remote side.
  EXPECT_TRUE(ssh->operations.empty());
}

TEST_F(SessionTest, AfterTheWorkerWasRetiredOnlyACellMayPrepare) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  fs::create_directories(library_);
  auto client = client_with(remote_environment(ssh));
  {
    auto guard = client->worker_mutex.lock();
    client->worker.state = client::WorkerSlot::Retired{};
  }
  // Requirements alone are refused once the worker is retired, while the same packages go through
  // below when they come with a cell.
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))), "restart required");
  prep::RequirementsSlot slot(requirements({"sf"}, {}, {}));
  auto token = client::lifecycle::current_session_token(*client).value();
  EXPECT_EQ(outcome_of(prep::prepare_requirements(client, slot, token, true)), "prepared");
  // The first call took the requirements out of the slot, so using the slot a second time is an
  // error and not an empty preparation.
  EXPECT_EQ(outcome_of(prep::prepare_requirements(client, slot, token, true)),
            "error: environment requirements were already consumed");
}

TEST_F(SessionTest, TheStandaloneTaskRefusesWhileAnotherPreparationOrAWorkerStartHoldsTheLock) {
  auto client = client_with(remote_environment(std::make_shared<FakeSsh>(library_)));
  {
    // A worker start holds this lock shared and a preparation holds it exclusively, and the answer
    // names which of the two is in the way. Both calls run on the thread that holds the lock, so
    // they have to give up at once instead of waiting.
    std::shared_lock start(client->preparation_lock);
    EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))),
              "reply: [requirements not prepared: worker is starting]");
  }
  {
    std::unique_lock other(client->preparation_lock);
    EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {}, {}))),
              "error: session is preparing requirements");
  }
  // Covers the three kinds of result: the two plain outcomes become short bracketed notes, while a
  // failure keeps its message unbracketed and marks the response as an error.
  EXPECT_EQ(rendered(prep::requirements_only_reply(prep::PreparationResult{prep::Prepared{}})), "[prepared]");
  EXPECT_EQ(rendered(prep::requirements_only_reply(prep::PreparationResult{prep::RestartRequired{}})),
            "[restart required]");
  output::Response failed = prep::requirements_only_reply(fail("R package resolution failed"));
  EXPECT_EQ(rendered(failed), "R package resolution failed");
  EXPECT_TRUE(failed.is_error);
}

}  // namespace
}  // namespace tarvick::worker_client::testing
