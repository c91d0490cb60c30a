// Resolution per target and the worker's environment requests: failure
// kinds, the dispatch to this host or the SSH target, the lifecycle's last
// word, and the answers to `resolve_r`, `resolve_python` and the reports.

#include <thread>

#include "bounded_task.hpp"
#include "session_fixture.hpp"
#include "worker_client/environment/resolution.hpp"

namespace tarvick::worker_client::testing {
namespace {

namespace resolution = environment::resolution;
using testing_support::BoundedTask;
using Kind = resolution::ResolutionFailure::Kind;

class FixedControl final : public client::OperationControl {
 public:
  FixedControl(bool stopped, StopReason reason) : stopped_(stopped), reason_(reason) {}
  Result<void> cancel() override { return {}; }
  Result<bool> interrupt() override { return false; }
  StopReason stop_reason() const override { return reason_; }
  bool was_stopped() const override { return stopped_; }

 private:
  bool stopped_;
  StopReason reason_;
};

TEST(ClassifyFailure, ByTheControlTheStepRegistered) {
  struct Case {
    std::optional<SharedOperationControl> control;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Kind::Host},
      {std::make_shared<FixedControl>(false, StopReason::Cancelled), Kind::Operation},
      {std::make_shared<FixedControl>(true, StopReason::NotStopped), Kind::Host},
      {std::make_shared<FixedControl>(true, StopReason::Interrupted), Kind::Interrupted},
      {std::make_shared<FixedControl>(true, StopReason::Cancelled), Kind::Cancelled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolution::classify_failure(c.control, "m"), (resolution::ResolutionFailure{c.kind, "m"}));
  }
}

env::MergedRequirements merged_of(const client::SessionEnvironment& state, env::Requirements request) {
  auto merged = env::merge_session_requirements(state, std::move(request));
  EXPECT_TRUE(merged) << merged.error();
  return *merged;
}

TEST_F(SessionTest, DuckdbExtensionsWithoutAManagedLibraryFailBeforeAnyChildRuns) {
  client::SessionEnvironment state;
  state.resolver = env::ResolverStage::Configured;
  state.configured = resolver::managed_r::RPackageResolver{bin_ + "/ir", "ir", {}, "/usr/bin/Rscript"};
  auto client = client_with(state);
  auto token = client::lifecycle::current_session_token(*client).value();
  auto resolved = resolution::resolve_worker_environment(*client, token, state, merged_of(state, requirements({}, {}, {"fts"})));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), (resolution::ResolutionFailure{
                                  Kind::Operation, "DuckDB extension preparation requires a managed R environment"}));
  EXPECT_EQ(resolution::prepare_duckdb_extensions(*client, token, state, {}, {"fts"}).error().message,
            "DuckDB extension preparation requires a managed R environment");
  EXPECT_TRUE(log().empty());
}

TEST_F(SessionTest, AnSshTargetResolvesEverythingRemotely) {
  fs::create_directories(library_);
  auto ssh = std::make_shared<FakeSsh>(library_);
  client::SessionEnvironment state = remote_environment(ssh);
  state.resolver = env::ResolverStage::BuiltInBootstrap;
  state.python = env::PythonUnavailable{};
  auto client = client_with(state);
  auto token = client::lifecycle::current_session_token(*client).value();
  auto resolved = resolution::resolve_worker_environment(*client, token, state, merged_of(state, requirements({}, {}, {"fts"})));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(ssh->operations,
            (Strings{"Bootstrap", "R DBI,arrow,duckdb,nanoarrow,reticulate,tidyverse",
                     "Duckdb " + library_ + " fts,icu,json", "Python numpy,pandas r=" + library_}));
  EXPECT_EQ(resolved->resolver, env::ResolverStage::Configured);
  EXPECT_EQ(resolved->current_r->r_libs, library_ + ":/remote");
  EXPECT_TRUE(log().empty());  // nothing ran on this host

  // The worker's own Python request without a managed R library sends none.
  client::SessionEnvironment bare = remote_environment(ssh);
  auto other = client_with(bare);
  environment::ManagedEnvironment services;
  mp::PythonResolveRequest request{{{"numpy", "pandas", "polars"}, {}, {}}, {{"numpy", "pandas", "polars"}, {}, {}}, {}};
  auto python = services.resolve_python(*other, client::lifecycle::current_session_token(*other).value(), request);
  ASSERT_TRUE(python) << python.error().message();
  EXPECT_EQ(ssh->operations.back(), "Python numpy,pandas,polars r=null");
}

TEST_F(SessionTest, ARestartAfterTheLastStepFailsTheResolutionAndLeavesTheNewSessionAlone) {
  fs::create_directories(library_);
  auto ssh = std::make_shared<FakeSsh>(library_);
  auto client = client_with(remote_environment(ssh));
  ssh->before_answer = [&](const std::string& operation) {
    if (!operation.starts_with("Python")) return;
    auto guard = client->lifecycle_mutex.lock();
    client->lifecycle.session = std::make_shared<const client::SessionMarker>();
  };
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"sf"}, {"polars"}, {}))),
            "error: session restarted before the operation began");
  EXPECT_EQ(ssh->operations, (Strings{"R sf", "Python numpy,pandas,polars r=" + library_}));
  EXPECT_FALSE(client->environment->current_r);
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python.requirements.packages,
            (Strings{"numpy", "pandas"}));
}

/// Runs `call` while the stand-in `ir` sleeps, stopping it through the
/// control the lifecycle holds.
template <class Call>
auto while_stopping(const std::shared_ptr<client::ClientRecord>& client, const std::string& started, bool interrupt,
                    Call call) {
  std::thread stopper([&] {
    wait_for_file(started);
    SharedOperationControl control;
    for (auto until = Steady::now() + std::chrono::seconds(20); !control && Steady::now() < until;) {
      {
        auto guard = client->lifecycle_mutex.lock();
        control = client->lifecycle.active_operation;
      }
      if (!control) std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(control) << "the running `ir` registered no operation control within 20 s";
    if (interrupt) {
      EXPECT_EQ(control->interrupt(), Result<bool>(true));
    } else {
      EXPECT_TRUE(control->cancel());
    }
  });
  auto result = call();
  stopper.join();
  return result;
}

TEST_F(SessionTest, AnInterruptedOrCancelledIrRunIsClassifiedSoAndAnsweredWithItsWireKind) {
  install("ir");
  client::SessionEnvironment state;
  state.resolver = env::ResolverStage::Configured;
  state.configured = resolver::managed_r::RPackageResolver{bin_ + "/ir", "ir", {}, "/usr/bin/Rscript"};
  auto client = client_with(state);
  auto token = client::lifecycle::current_session_token(*client).value();
  env_.set("FAKE_IR_SLEEP", "30");
  environment::ManagedEnvironment services;
  for (bool interrupt : {true, false}) {
    std::string started = scratch_.path() + (interrupt ? "/interrupted" : "/cancelled");
    env_.set("FAKE_IR_STARTED", started);
    auto resolved = while_stopping(client, started, interrupt, [&] {
      return resolution::resolve_managed_r(*client, token, state, {"dplyr"});
    });
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, interrupt ? Kind::Interrupted : Kind::Cancelled);
    if (!interrupt) {
      EXPECT_EQ(resolved.error().message, "R package resolution cancelled");
    }
    fs::remove(started);
    auto answered = while_stopping(client, started, interrupt, [&] { return services.resolve_r(*client, token, {"dplyr"}); });
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind,
              interrupt ? client::RResolutionFailure::Kind::Interrupted : client::RResolutionFailure::Kind::Operation);
    fs::remove(started);
  }
  expect_no_process_left();
}

TEST_F(SessionTest, ResolveRAnswersAPresentPackageWithTheCurrentLibraryAndRefusesBadNamesWithoutTheLock) {
  install("ir");
  fs::create_directories(library_);
  client::SessionEnvironment state;
  state.resolver = env::ResolverStage::Configured;
  state.configured = resolver::managed_r::RPackageResolver{bin_ + "/ir", "ir", {}, "/usr/bin/Rscript"};
  state.current_r = client::ManagedR{library_, library_, "/usr/bin/Rscript", {"DBI", "dplyr"}};
  auto client = client_with(state);
  auto token = client::lifecycle::current_session_token(*client).value();
  environment::ManagedEnvironment services;
  auto present = services.resolve_r(*client, token, {"dplyr"});
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_EQ(present->library, library_);
  EXPECT_TRUE(log().empty());

  // With the environment lock held elsewhere, a refused name is still answered.
  std::optional<std::expected<client::ManagedR, client::RResolutionFailure>> refused;
  {
    auto held = client->environment_mutex.lock();
    // The task owns its client and services: should it wait for the lock,
    // it waits past the test's end, not the test for it.
    auto asking = std::make_shared<environment::ManagedEnvironment>();
    refused = BoundedTask([client, token, asking] {
                return asking->resolve_r(*client, token, {"abc."});
              }).finish(std::chrono::seconds(10), "the answer to a refused name while the environment lock is held");
  }
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, client::RResolutionFailure::Kind::Host);
  EXPECT_EQ(refused->error().message,
            "automatic R package name `abc.` is not accepted: names must start with an ASCII letter, end with an "
            "ASCII letter or digit, and contain only ASCII letters, digits, and dots");
}

TEST_F(SessionTest, ActivationReportsChangeTheSessionAndAFailedOneRefusesLaterChanges) {
  fs::create_directories(library_);
  auto ssh = std::make_shared<FakeSsh>(library_);
  auto client = client_with(remote_environment(ssh));
  auto token = client::lifecycle::current_session_token(*client).value();
  environment::ManagedEnvironment services;
  auto resolved = services.resolve_r(*client, token, {"sf"});
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_FALSE(client->environment->current_r);  // only the report records it
  ASSERT_TRUE(services.r_activated(*client, token, *resolved, std::nullopt));
  EXPECT_EQ(client->environment->current_r->requirements, (Strings{"sf"}));
  EXPECT_EQ(client->environment->activated_r.size(), 1u);

  ASSERT_TRUE(services.r_activated(*client, token, *resolved, "library failed to load"));
  auto refused = services.resolve_r(*client, token, {"dplyr"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, client::RResolutionFailure::Kind::Host);
  EXPECT_EQ(refused.error().message, "requirement changes are unavailable until session restart");
  EXPECT_EQ(outcome_of(prep::prepare_requirements_only(client, requirements({"dplyr"}, {}, {}))), "restart required");

  // A report of a session that restarted meanwhile changes nothing.
  client::SessionToken stale = token;
  {
    auto guard = client->lifecycle_mutex.lock();
    client->lifecycle.session = std::make_shared<const client::SessionMarker>();
  }
  client::ManagedR other{library_ + "/other", library_, "", {"x"}};
  ASSERT_TRUE(services.r_activated(*client, stale, other, std::nullopt));
  EXPECT_EQ(client->environment->current_r->requirements, (Strings{"sf"}));
  auto cancelled = services.resolve_r(*client, stale, {"dplyr"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, client::RResolutionFailure::Kind::Operation);
  EXPECT_EQ(cancelled.error().message, "R package resolution cancelled by session lifecycle change");
}

TEST_F(SessionTest, PythonRequestsAndReportsAreCheckedAgainstTheSession) {
  auto ssh = std::make_shared<FakeSsh>(library_);
  auto client = client_with(remote_environment(ssh));
  auto token = client::lifecycle::current_session_token(*client).value();
  environment::ManagedEnvironment services;
  using Manifest = mp::PythonRequirementManifest;
  auto ask = [&](Manifest requirements, Manifest retained, std::optional<mp::PythonImportResolution> hint) {
    auto answer = services.resolve_python(*client, token, mp::PythonResolveRequest{requirements, retained, hint});
    return answer ? answer->python : "error: " + answer.error().message();
  };
  EXPECT_EQ(ask({{"numpy", "pandas", "polars"}, {">=3.12"}, {}}, {{"polars", "pandas", "numpy"}, {}, {}}, std::nullopt),
            "/remote/python");
  EXPECT_EQ(ask({{"numpy", "polars"}, {}, {}}, {{"numpy"}, {}, {}}, std::nullopt),
            "error: Python resolution and retained requirements differ outside the Python version");
  EXPECT_EQ(ask({{"numpy", "pl"}, {}, {}}, {{"numpy", "pl"}, {}, {}}, mp::PythonImportResolution{"pl", "pl"}),
            "error: invalid automatic Python import resolution metadata");
  EXPECT_EQ(ask({{"./local"}, {}, {}}, {{"./local"}, {}, {}}, std::nullopt),
            "error: Python requirement `./local` is not accepted: host-side managed resolution accepts named package "
            "requirements only");
  std::size_t asked = ssh->operations.size();
  // The session already has these: answered without a resolver.
  EXPECT_EQ(ask({{"pandas", "numpy"}, {}, {}}, {{"numpy", "pandas"}, {}, {}}, std::nullopt), "/remote/python");
  EXPECT_EQ(ssh->operations.size(), asked);

  EXPECT_EQ(services.resolve_python_version(*client, token, {{">=3.12"}}).error().message(),
            "managed Python version resolution requires a managed R environment");
  EXPECT_EQ(services.python_activated(*client, token, {{"polars"}, {}, {}}, nullptr).error().message(),
            "worker activation does not match a resolved Python environment");
  client::PendingPythonActivation answered{
      {{"numpy", "pandas", "polars"}, {}, {}},
      std::nullopt,
      mp::ManagedPython{"/remote/python", {{"numpy", "pandas", "polars"}, {}, {}}}};
  EXPECT_EQ(services.python_activated(*client, token, {{"polars", "numpy", "pandas"}, {}, {}}, &answered),
            Result<bool>(false));
  EXPECT_EQ(std::get<env::PythonResolved>(client->environment->python).python.requirements.packages,
            (Strings{"numpy", "pandas", "polars"}));
}

}  // namespace
}  // namespace tarvick::worker_client::testing

namespace tarvick::worker_client::testing {
namespace {

/// Resolves every request with one library, or fails with one failure.
class FixedAnswers final : public client::EnvironmentServices {
 public:
  explicit FixedAnswers(std::expected<client::ManagedR, client::RResolutionFailure> answer)
      : answer_(std::move(answer)) {}
  std::expected<client::ManagedR, client::RResolutionFailure> resolve_r(client::ClientRecord&,
                                                                        const client::SessionToken&,
                                                                        const Strings&) override {
    return answer_;
  }
  Result<mp::ManagedPython> resolve_python(client::ClientRecord&, const client::SessionToken&,
                                           const mp::PythonResolveRequest&) override {
    return fail("unused");
  }
  Result<std::string> resolve_python_version(client::ClientRecord&, const client::SessionToken&,
                                             const mp::PythonVersionResolveRequest&) override {
    return fail("unused");
  }
  Result<void> r_activated(client::ClientRecord&, const client::SessionToken&, const client::ManagedR&,
                           std::optional<std::string>) override {
    return {};
  }
  Result<bool> python_activated(client::ClientRecord&, const client::SessionToken&,
                                const mp::PythonRequirementManifest&, const client::PendingPythonActivation*) override {
    return false;
  }

 private:
  std::expected<client::ManagedR, client::RResolutionFailure> answer_;
};

TEST_F(SessionTest, TheDispatcherAnswersAnInterruptedResolutionWithTheFixedText) {
  std::string commands = scratch_.path() + "/commands";
  auto client =
      client_with(client::SessionEnvironment{},
                  {"log " + commands, kReady, R"(emit {"kind":"resolve_r","packages":["sf"]})",
                   "expect r_resolution_failed", "drain"},
                  std::make_shared<FixedAnswers>(std::unexpected(client::RResolutionFailure{
                      client::RResolutionFailure::Kind::Interrupted, "R package resolution failed with signal 2"})));
  start_worker(client);
  // The relay logs the answer as it reads it.
  for (auto until = Steady::now() + std::chrono::seconds(20); relay_commands(commands).empty();) {
    if (Steady::now() >= until) {
      ADD_FAILURE() << "the worker's resolve_r was not answered within 20 s";
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop_worker(client);
  EXPECT_EQ(relay_commands(commands).substr(0, relay_commands(commands).find('\n')),
            R"({"kind":"r_resolution_failed","failure":"interrupted","message":"R package resolution interrupted"})");
}

TEST_F(SessionTest, AnActivationOfALibraryNeverAnsweredFailsTheWorker) {
  auto client = client_with(
      client::SessionEnvironment{},
      {kReady, R"(emit {"kind":"resolve_r","packages":["sf"]})", "expect r_resolved",
       R"(emit {"kind":"r_activated","library":"/elsewhere"})", "drain"},
      std::make_shared<FixedAnswers>(client::ManagedR{library_, library_, "", {"sf"}}));
  start_worker(client);
  client::WorkerHandles handles = client->worker.running()->handles;
  EXPECT_EQ(recorded_failure(*handles.operation_state), "worker activation does not match a resolved R environment");
  stop_worker(client);
}

}  // namespace
}  // namespace tarvick::worker_client::testing
