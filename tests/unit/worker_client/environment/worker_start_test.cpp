// A worker start's environment, the fall-back when the built-in defaults
// cannot be prepared, and preparations raced against failing cells and
// restarts.

#include "bounded_task.hpp"
#include "session_fixture.hpp"
#include "worker_client/requirements/requirements.hpp"
#include "worker_client/environment/worker_start.hpp"

namespace tarvick::worker_client::testing {
namespace {

using testing_support::BoundedTask;

/// A `uv` that fails as one that cannot reach its index does.
void install_failing_uv(const std::string& bin) {
  std::ofstream out(bin + "/uv");
  out << "#!/bin/sh\necho 'error: failed to fetch r-lib-ir: network unreachable' >&2\nexit 2\n";
  out.close();
  fs::permissions(bin + "/uv", fs::perms::owner_all);
}

Result<void> start_environment(const std::shared_ptr<client::ClientRecord>& client) {
  auto token = client::lifecycle::current_session_token(*client);
  if (!token) return std::unexpected(token.error());
  auto guard = client->environment_mutex.lock();
  return environment::prepare_worker_start(*client, *token, *client->environment);
}

TEST(PreparationFailureCause, OneLineThatNamesTheCause) {
  const std::string offline =
      "reticulate `uv` resolution failed with exit status: 1: Downloading uv...Error in "
      "download.file(paste0(\"https://astral.sh/uv/install\", file_ext),  : \n  cannot open URL "
      "'https://astral.sh/uv/install.sh'\nCalls: <Anonymous> ... download_uv_installer -> download.file\nIn addition: "
      "Warning message:\n  URL 'https://astral.sh/uv/install.sh': status was 'Couldn't resolve host name'\nExecution "
      "halted";
  const std::string long_line(400, 'x');
  const std::string accented = std::string(299, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string message;
    std::string cause;
  };
  for (const Case& c : {
           Case{offline, "could not download `uv`: no network"},
           Case{"Downloading uv...Error: checksum mismatch", "could not download `uv`"},
           Case{"failed to check R package resolver version\nsecond line",
                "failed to check R package resolver version"},
           Case{long_line, std::string(300, 'x') + "..."},
           Case{accented, std::string(299, 'a') + "..."},
       }) {
    EXPECT_EQ(environment::preparation_failure_cause(c.message), c.cause) << c.message.substr(0, 60);
  }
}

TEST_F(SessionTest, FailedBuiltInDefaultsLeaveTheWorkerInTheAmbientEnvironmentForGood) {
  install_failing_uv(bin_);
  auto client = discovered_client();
  ASSERT_EQ(client->environment->resolver, env::ResolverStage::BuiltInBootstrap);

  // What the user asked for keeps failing, and the defaults stay pending.
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"dplyr"}, {}, {}))),
            "error: failed to check R package resolver version with exit status: 2: error: failed to fetch r-lib-ir: "
            "network unreachable");
  EXPECT_EQ(client->environment->resolver, env::ResolverStage::BuiltInBootstrap);

  // The worker start nobody asked requirements of goes on without them.
  ASSERT_TRUE(start_environment(client));
  EXPECT_EQ(client->environment->resolver, env::ResolverStage::Unavailable);
  EXPECT_FALSE(client->dynamic_environment_resolution.load());
  EXPECT_EQ(rendered(output::take_output(*client->output)),
            "[built-in environment preparation failed: failed to check R package resolver version with exit status: "
            "2: error: failed to fetch r-lib-ir: network unreachable; dynamic environment resolution is unavailable "
            "for this session]\n");
  client::RelayWorkerRequest request = client::relay_worker_request(
      client, client::lifecycle::current_session_token(*client).value(), client->environment);
  EXPECT_FALSE(request.managed_r);
  ASSERT_TRUE(request.python);
  EXPECT_TRUE(std::holds_alternative<client::PythonSelection::Default>(request.python->choice));

  // Later starts and requirements do not try again.
  ASSERT_TRUE(start_environment(client));
  EXPECT_EQ(rendered(output::take_output(*client->output)), "");
  std::size_t tried = log().size();
  env::Requirements later = requirements({"dplyr"}, {}, {});
  server::SendArguments call;
  call.requirements = later;
  EXPECT_EQ(
      env::check_send_requirements(call, client->dynamic_environment_resolution.load() ? env::Resolution::Available
                                                                                       : env::Resolution::Unavailable),
      "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick");
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, std::move(later))),
            "error: dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick");
  EXPECT_EQ(log().size(), tried);
}

TEST_F(SessionTest, AWorkerStartResolvesOnlyForAManagedResolverAndKeepsAUserSelectedPython) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  fs::create_directories(library_);
  client::SessionEnvironment state = remote_environment(ssh);
  state.resolver = env::ResolverStage::BuiltInBootstrap;
  state.python = env::PythonUnavailable{};
  state.python_selection = "/opt/python/bin/python3";
  auto client = client_with(state);
  ASSERT_TRUE(start_environment(client));
  // A user-selected Python gets no managed defaults.
  EXPECT_EQ(ssh->operations,
            (Strings{"Bootstrap", "R DBI,arrow,duckdb,nanoarrow,reticulate,tidyverse", "Duckdb " + library_ + " icu,json"}));
  environment::note_worker_started(*client->environment);
  EXPECT_EQ(client->environment->activated_r.size(), 1u);
  ASSERT_TRUE(start_environment(client));  // configured now: nothing is new
  EXPECT_EQ(ssh->operations.size(), 3u);

  auto custom = client_with(client::custom_worker_environment());
  ASSERT_TRUE(start_environment(custom));
  EXPECT_FALSE(custom->environment->current_r);

  // A restart's own requirements are resolved with its worker, and fail as
  // they are where nothing can resolve them.
  auto token = client::lifecycle::current_session_token(*client).value();
  {
    auto guard = client->environment_mutex.lock();
    ASSERT_TRUE(environment::prepare_worker_start(*client, token, *client->environment, requirements({"sf"}, {}, {})));
  }
  EXPECT_EQ(Strings(ssh->operations.end() - 2, ssh->operations.end()),
            (Strings{"R DBI,arrow,duckdb,nanoarrow,reticulate,sf,tidyverse", "Duckdb " + library_ + " icu,json"}));
  client::SessionEnvironment none;
  none.resolver = env::ResolverStage::Unavailable;
  auto unavailable = client_with(none);
  auto guard = unavailable->environment_mutex.lock();
  EXPECT_EQ(error_of(environment::prepare_worker_start(*unavailable,
                                                       client::lifecycle::current_session_token(*unavailable).value(),
                                                       *unavailable->environment, requirements({"sf"}, {}, {}))),
            "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick");
  EXPECT_TRUE(unavailable->dynamic_environment_resolution.load() == false);
  EXPECT_EQ(rendered(output::take_output(*unavailable->output)), "");
}

TEST_F(SessionTest, AnSshHostsFailedDefaultsSayWhyUnlessTheHostHasNoResolverAtAll) {
  struct Case {
    const char* name;
    std::string bootstrap_failure;
    std::string notice;
  };
  const Case cases[] = {
      // Like this host without `ir` or `uv`: nothing failed, the session
      // simply has no dynamic resolution.
      {"no resolver on the host", std::string(resolver::execution::kRemoteResolutionUnavailable), ""},
      {"a resolver that fails on the host", "failed to check R package resolver version with exit status: 2",
       "[built-in environment preparation failed: failed to check R package resolver version with exit status: 2; "
       "dynamic environment resolution is unavailable for this session]\n"},
  };
  for (const Case& c : cases) {
    auto ssh = std::make_shared<FakeSsh>(library_);
    ssh->failure["Bootstrap"] = c.bootstrap_failure;
    launch_protocol::Discovery discovery{true, {"/usr/lib/R", std::nullopt}};
    auto client = client_with(client::ssh_session_environment(discovery, ssh));
    ASSERT_EQ(client->environment->resolver, env::ResolverStage::BuiltInBootstrap) << c.name;
    ASSERT_TRUE(client->dynamic_environment_resolution.load()) << c.name;
    ASSERT_TRUE(start_environment(client)) << c.name;
    EXPECT_EQ(ssh->operations, Strings{"Bootstrap"}) << c.name;
    EXPECT_EQ(client->environment->resolver, env::ResolverStage::Unavailable) << c.name;
    EXPECT_FALSE(client->dynamic_environment_resolution.load()) << c.name;
    EXPECT_EQ(rendered(output::take_output(*client->output)), c.notice) << c.name;
    // Either way later requirements are refused before reaching the host.
    server::SendArguments call;
    call.requirements = requirements({"dplyr"}, {}, {});
    EXPECT_EQ(env::check_send_requirements(call, client->dynamic_environment_resolution.load()
                                                     ? env::Resolution::Available
                                                     : env::Resolution::Unavailable),
              "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick")
        << c.name;
  }
}

TEST_F(SessionTest, AWorkerStartTakesTheManagedPythonOnlyOnceItIsResolved) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  fs::create_directories(library_);
  launch_protocol::Discovery discovery{true, {"/usr/lib/R", std::nullopt}};
  auto client = client_with(client::ssh_session_environment(discovery, ssh));
  auto token = client::lifecycle::current_session_token(*client).value();
  // Before the first start nothing is prepared: the launch carries nothing.
  client::RelayWorkerRequest before = client::relay_worker_request(client, token, client->environment);
  EXPECT_FALSE(before.managed_r);
  EXPECT_FALSE(before.managed_python);
  ASSERT_TRUE(start_environment(client));
  client::RelayWorkerRequest after = client::relay_worker_request(client, token, client->environment);
  ASSERT_TRUE(after.managed_r);
  EXPECT_EQ(after.managed_r->library, library_);
  ASSERT_TRUE(after.managed_python);
  EXPECT_EQ(after.managed_python->python, "/remote/python");
  EXPECT_EQ(after.managed_python->requirements.packages, (Strings{"numpy", "pandas"}));
}

TEST_F(SessionTest, PreparationsRacedAgainstFailingCellsAndRestartsNeverHang) {
  fs::create_directories(library_);
  auto ssh = std::make_shared<FakeSsh>(library_);
  auto client = client_with(remote_environment(ssh));
  for (int round = 0; round < 200; ++round) {
    // The tasks own what they use: a round that hangs is left behind with
    // its own handle of the client while the test fails.
    BoundedTask preparation([client, round] {
      return prep::prepare_requirements_only(client, requirements({"p" + std::to_string(round)}, {}, {"fts"}));
    });
    // A cell that fails: it shares the preparation lock (refused while a
    // preparation holds it), its start holds the worker and environment
    // locks in that order, and its worker is retired.
    BoundedTask cell([client] {
      auto shared = client::share_preparation_lock(*client);
      if (!shared) return true;
      auto worker = client->worker_mutex.lock();
      auto environment = client->environment_mutex.lock();
      { auto evaluation = client::lock_evaluation(*client); }
      client->worker.state = client::WorkerSlot::Retired{};
      return true;
    });
    BoundedTask restart([client]() -> Result<void> {
      auto control = client::lifecycle::acquire_session_control(client);
      if (!control) return std::unexpected(control.error());
      auto handles = client::lifecycle::request_restart(*client, control->control());
      if (!handles) return std::unexpected(handles.error());
      {
        auto worker = client->worker_mutex.lock();
        client->worker.state = client::WorkerSlot::NotStarted{};
      }
      return client::lifecycle::finish_restart(*client, handles->session);
    });
    const std::string in_round = "round " + std::to_string(round) + ": ";
    auto prepared = preparation.finish(std::chrono::seconds(20), in_round + "the preparation");
    bool cell_ended = cell.finish(std::chrono::seconds(20), in_round + "the failing cell").has_value();
    bool restart_ended = restart.finish(std::chrono::seconds(20), in_round + "the restart").has_value();
    if (!prepared || !cell_ended || !restart_ended) return;
    std::string outcome = outcome_of(*prepared);
    EXPECT_TRUE(outcome == "prepared" || outcome == "restart required" || outcome.starts_with("error: ") ||
                outcome == "reply: [requirements not prepared: worker is starting]")
        << outcome;
  }
}

}  // namespace
}  // namespace tarvick::worker_client::testing

namespace tarvick::worker_client::testing {
namespace {

TEST(LocalSessionEnvironment, ADiscoveredResolverOrReticulateMakesABuiltInBootstrapAndNeitherNone) {
  using resolver::managed_r::Discovery;
  using resolver::managed_r::RPackageResolver;
  struct Case {
    Discovery discovery;
    const char* reticulate_python;
    env::ResolverStage stage;
    std::optional<client::PythonSelection> worker_python;  // what a worker would start with
  };
  RPackageResolver ir{"/usr/local/bin/ir", "ir", {}, ""};
  const std::vector<Case> cases = {
      {{"/r/bin/Rscript", ir, false}, nullptr, env::ResolverStage::BuiltInBootstrap, std::nullopt},
      {{"/r/bin/Rscript", std::nullopt, true}, "managed", env::ResolverStage::BuiltInBootstrap, std::nullopt},
      {{"/r/bin/Rscript", std::nullopt, false}, nullptr, env::ResolverStage::Unavailable,
       client::PythonSelection{client::PythonSelection::Default{}}},
      {{"/r/bin/Rscript", std::nullopt, false}, "/opt/py/bin/python", env::ResolverStage::Unavailable,
       client::PythonSelection{client::PythonSelection::Interpreter{"/opt/py/bin/python"}}},
  };
  for (const Case& c : cases) {
    client::SessionEnvironment state = client::local_session_environment(c.discovery, {}, c.reticulate_python);
    EXPECT_EQ(state.resolver, c.stage);
    EXPECT_EQ(client::has_managed_resolver(state), c.stage == env::ResolverStage::BuiltInBootstrap);
    std::optional<client::PythonSelection> python = client::worker_python_selection(state);
    ASSERT_EQ(python.has_value(), c.worker_python.has_value());
    if (python) EXPECT_EQ(python->choice.index(), c.worker_python->choice.index());
    if (c.stage == env::ResolverStage::BuiltInBootstrap) {
      ASSERT_TRUE(state.bootstrap);
      EXPECT_EQ(state.bootstrap->rscript, "/r/bin/Rscript");
      EXPECT_EQ(state.bootstrap->resolver, c.discovery.resolver);
    }
  }
  client::SessionEnvironment custom = client::custom_worker_environment();
  EXPECT_EQ(custom.resolver, env::ResolverStage::Undiscovered);
  EXPECT_FALSE(client::worker_python_selection(custom));
  EXPECT_FALSE(client::has_managed_resolver(custom));
}

TEST(SshSessionEnvironment, TheHostsDiscoveryDecidesAndItsPreparationSessionResolves) {
  using launch_protocol::Discovery;
  struct Case {
    const char* name;
    std::optional<Discovery> discovery;
    bool with_preparation;
    env::ResolverStage stage;
    std::optional<client::PythonSelection> worker_python;  // what a worker would start with
  };
  const std::vector<Case> cases = {
      {"a managed host", Discovery{true, {"/usr/lib/R", std::nullopt}}, true, env::ResolverStage::BuiltInBootstrap,
       std::nullopt},
      {"a managed host without its session", Discovery{true, {"/usr/lib/R", std::nullopt}}, false,
       env::ResolverStage::Unavailable, client::PythonSelection{client::PythonSelection::Default{}}},
      {"a host with a selected Python", Discovery{false, {"/usr/lib/R", "/opt/py/bin/python"}}, true,
       env::ResolverStage::Unavailable,
       client::PythonSelection{client::PythonSelection::Interpreter{"/opt/py/bin/python"}}},
      {"no discovery", std::nullopt, true, env::ResolverStage::Unavailable,
       client::PythonSelection{client::PythonSelection::Default{}}},
  };
  for (const Case& c : cases) {
    auto ssh = std::make_shared<FakeSsh>("/remote/library");
    client::SessionEnvironment state = client::ssh_session_environment(c.discovery, c.with_preparation ? ssh : nullptr);
    EXPECT_EQ(state.resolver, c.stage) << c.name;
    EXPECT_EQ(client::has_managed_resolver(state), c.stage == env::ResolverStage::BuiltInBootstrap) << c.name;
    // The resolvers of a managed host are the host's, never this one's.
    EXPECT_EQ(state.ssh != nullptr, c.stage == env::ResolverStage::BuiltInBootstrap) << c.name;
    EXPECT_FALSE(state.bootstrap) << c.name;
    EXPECT_FALSE(state.uv.executable) << c.name;
    std::optional<client::PythonSelection> python = client::worker_python_selection(state);
    ASSERT_EQ(python.has_value(), c.worker_python.has_value()) << c.name;
    if (python) {
      EXPECT_EQ(python->choice.index(), c.worker_python->choice.index()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvick::worker_client::testing
