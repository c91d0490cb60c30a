#pragma once
// A worker client with a managed environment for the preparation tests:
// the resolver stand-ins on PATH (with their log), an R home farm whose
// Rscript fakes only the DuckDB installer, the scriptable fake relay as the
// running worker, and an in-process SSH preparation session.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "output/preview.hpp"
#include "render_check.hpp"
#include "resolver/execution.hpp"
#include "resolver_fixture.hpp"
#include "test_deadline.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/worker_retirement.hpp"
#include "worker_client/environment/preparation.hpp"
#include "worker_client/environment/services.hpp"

namespace tarvick::worker_client::testing {

namespace env = requirements;
namespace mp = python_records;
using resolver_testing::LogEntry;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

/// The control an SSH request registers; it remembers what was asked of it.
class RemoteControl final : public client::OperationControl {
 public:
  Result<void> cancel() override {
    reason = StopReason::Cancelled;
    return {};
  }
  Result<bool> interrupt() override {
    reason = StopReason::Interrupted;
    return true;
  }
  StopReason stop_reason() const override { return reason; }
  bool was_stopped() const override { return true; }
  StopReason reason = StopReason::NotStopped;
};

/// An SSH target's preparation session answered in process: each operation
/// is recorded as a line, registers a control, runs `before_answer` and
/// then answers, or fails with `failure` when one is set for its name.
class FakeSsh final : public resolver::execution::SshPreparation {
 public:
  explicit FakeSsh(std::string library) : library_(std::move(library)) {}

  Result<void> bootstrap(resolver::process::ResolutionContext& context) override {
    return done(answer<std::monostate>("Bootstrap", context, std::monostate{}));
  }
  Result<resolver::execution::RemoteManagedR> managed_r(const Strings& requirements,
                                                        resolver::process::ResolutionContext& context) override {
    return answer("R " + join(requirements), context,
                  resolver::execution::RemoteManagedR{library_, library_ + ":/remote", requirements});
  }
  Result<mp::ManagedPython> python_preparation(const mp::PythonRequirementManifest& requirements,
                                               const std::optional<resolver::execution::RemoteManagedR>& r,
                                               resolver::process::ResolutionContext& context) override {
    return answer("Python " + join(requirements.packages) + " r=" + (r ? r->library : "null"), context,
                  mp::ManagedPython{"/remote/python", requirements});
  }
  Result<mp::ManagedPython> python(const mp::PythonRequirementManifest& requirements,
                                   const std::optional<resolver::execution::RemoteManagedR>& r,
                                   resolver::process::ResolutionContext& context) override {
    return python_preparation(requirements, r, context);
  }
  Result<std::string> python_version(const Strings& constraints,
                                     const std::optional<resolver::execution::RemoteManagedR>& r,
                                     resolver::process::ResolutionContext& context) override {
    return answer("PythonVersion " + join(constraints) + " r=" + (r ? r->library : "null"), context,
                  std::string("3.12.11"));
  }
  Result<void> duckdb(const resolver::execution::RemoteManagedR& r, const Strings& extensions,
                      resolver::process::ResolutionContext& context) override {
    return done(answer<std::monostate>("Duckdb " + r.library + " " + join(extensions), context, std::monostate{}));
  }

  std::vector<std::string> operations;
  std::map<std::string, std::string> failure;
  std::function<void(const std::string&)> before_answer;
  std::shared_ptr<RemoteControl> last_control;

 private:
  static Result<void> done(const Result<std::monostate>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
  }
  static std::string join(const Strings& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  }
  template <class T>
  Result<T> answer(std::string operation, resolver::process::ResolutionContext& context, T value) {
    operations.push_back(operation);
    // Like the real session: every request has a control of its own, and
    // each is admitted.
    last_control = std::make_shared<RemoteControl>();
    if (context.control_cell) *context.control_cell = last_control;
    if (context.sink) {
      if (Result<void> admitted = context.sink(last_control); !admitted) return std::unexpected(admitted.error());
    }
    if (before_answer) before_answer(operation);
    std::string name = operation.substr(0, operation.find(' '));
    if (auto it = failure.find(name); it != failure.end()) return fail(it->second);
    return value;
  }
  std::string library_;
};

/// The stand-ins, an R home farm and a fake relay worker, around a client.
class SessionTest : public resolver_testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    fs::create_directories(scratch_.path() + "/rhome/bin");
    fs::create_symlink(resolver_testing::kFixtures + "/Rscript", scratch_.path() + "/rhome/bin/Rscript");
    env_.set("R_HOME", scratch_.path() + "/rhome");
    env_.set("FAKE_RSCRIPT_INSTALLER_ONLY", "1");
    library_ = scratch_.path() + "/library";
    env_.set("FAKE_IR_LIBRARY", library_);
    env_.set("FAKE_UV_LIST_ONLY_MANAGED", resolver_testing::kInventory);
  }

  /// A client whose session was discovered here, as the server does it.
  std::shared_ptr<client::ClientRecord> discovered_client(const Strings& relay_steps = {}) {
    resolver::managed_r::UvEnvironment uv = resolver::managed_r::reticulate_uv_environment();
    resolver::process::ResolutionContext context;
    auto discovery = resolver::managed_r::discover_worker_r_home(uv, context);
    EXPECT_TRUE(discovery) << discovery.error().message();
    return client_with(client::local_session_environment(std::move(*discovery), std::move(uv), nullptr), relay_steps);
  }

  /// A client with the given environment; its worker is the fake relay
  /// running `relay_steps` when there are any.
  std::shared_ptr<client::ClientRecord> client_with(client::SessionEnvironment environment,
                                                    const Strings& relay_steps = {},
                                                    std::shared_ptr<client::EnvironmentServices> services = nullptr) {
    std::string script = scratch_.path() + "/relay" + std::to_string(scripts_++);
    std::ofstream out(script);
    for (const std::string& step : relay_steps) out << step << "\n";
    out.close();
    client::ClientSettings settings;
    settings.worker_program = script;
    settings.relay_program = TARVICK_FAKE_RELAY;
    settings.no_sandbox = true;
    settings.executable = "/nonexistent/tarvick";
    settings.environment = std::move(environment);
    settings.environment_services =
        services ? std::move(services) : std::make_shared<environment::ManagedEnvironment>();
    return client::new_shared_state(std::move(settings));
  }

  /// Starts the fake relay as the client's running worker.
  void start_worker(const std::shared_ptr<client::ClientRecord>& client) {
    Result<client::SessionToken> token = client::lifecycle::current_session_token(*client);
    ASSERT_TRUE(token);
    auto worker = client::spawn_relay_worker(client::relay_worker_request(client, *token, client->environment));
    ASSERT_TRUE(worker.has_value()) << error_of(worker);
    auto guard = client->worker_mutex.lock();
    client->worker.state = std::make_unique<client::RelayWorker>(std::move(*worker));
  }

  /// Retires the running worker at the end of a test.
  void stop_worker(const std::shared_ptr<client::ClientRecord>& client) {
    auto guard = client->worker_mutex.lock();
    if (client::RelayWorker* worker = client->worker.running()) {
      (void)client::retire_worker_io(*worker);
      client->worker.state = client::WorkerSlot::Retired{};
    }
  }

  /// A session configured on the SSH target, its R library resolved.
  client::SessionEnvironment remote_environment(std::shared_ptr<FakeSsh> ssh) {
    client::SessionEnvironment environment;
    environment.resolver = env::ResolverStage::Configured;
    environment.python = env::PythonResolved{mp::ManagedPython{"/remote/python", {{"numpy", "pandas"}, {}, {}}}};
    environment.ssh = std::move(ssh);
    return environment;
  }

  static std::string relay_commands(const std::string& path) { return read_file(path); }

  // A preparation waits for its worker's answer without a deadline of its
  // own; a test whose call never returns fails here (the fake relay gives up
  // on a command that does not come much sooner, with a message of its own).
  testing_support::TestDeadline deadline_{std::chrono::seconds(180)};
  std::string library_;
  int scripts_ = 0;
};

inline const std::string kReady = R"(emit {"kind":"ready"})";

/// The text a reply renders to.
inline std::string rendered(const output::Response& reply) {
  output::Preview copy = reply.preview;
  return output::testing::text_of(output::preview::render_bounded(copy));
}

namespace prep = environment::preparation;

/// What a preparation gave, in words: "prepared", "restart required",
/// "reply: {text}", "exited: {text}" or "error: {message}".
inline std::string outcome_of(const Result<prep::PreparationResult>& result) {
  if (!result) return "error: " + result.error().message();
  if (std::holds_alternative<prep::Prepared>(*result)) return "prepared";
  if (std::holds_alternative<prep::RestartRequired>(*result)) return "restart required";
  if (const auto* reply = std::get_if<prep::Reply>(&*result)) return "reply: " + rendered(reply->reply);
  return "exited: " + rendered(std::get<prep::WorkerExited>(*result).reply);
}

inline env::Requirements requirements(Strings r, Strings python, Strings duckdb) {
  return env::Requirements{std::move(r), std::move(python), std::move(duckdb)};
}

}  // namespace tarvick::worker_client::testing
