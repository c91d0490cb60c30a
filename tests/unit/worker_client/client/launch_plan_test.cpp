// The relay's command line and environment for a local launch, and the
// relay's variables copied into the sandbox settings.

#include <fcntl.h>

#include <map>

#include "client_fixture.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "sandbox/runner_exec.hpp"
#include "worker_client/client/construction.hpp"

namespace tarvick::worker_client::testing {
namespace {

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Gives the smallest request the launch tests share, and each test sets further fields on the
// result. Without `relay` the plan uses the server's own executable as the relay.
// `worker_arguments` starts with the worker's own argument zero, which is why expected command
// lines show "/opt/worker" followed by "worker".
client::RelayWorkerRequest request(bool no_sandbox, std::optional<std::string> relay = std::nullopt) {
  client::RelayWorkerRequest r;
  r.relay_program = std::move(relay);
  r.worker_program = "/opt/worker";
  r.worker_arguments = {"worker", "--x"};
  r.no_sandbox = no_sandbox;
  return r;
}

// The server's executable appears twice in the result: first as the program running `sandbox`,
// then after `--` as the relay it wraps. The process id passed in, 4242, comes back as the value
// of `--exit-with-parent`.
TEST(LaunchCommand, SandboxedLaunchWrapsTheRelayInTheSandboxLauncher) {
  auto plan = client::local_launch_plan(request(false), "/usr/bin/tarvick", 4242);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->command.program, "/usr/bin/tarvick");
  EXPECT_EQ(plan->command.args,
            (std::vector<std::string>{"sandbox", "--exit-with-parent", "4242", "--settings-env", "TARVICK_SANDBOX_SETTINGS",
                                      "--", "/usr/bin/tarvick", "worker-relay", "/opt/worker", "worker", "--x"}));
  // Has to stop the test on failure, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(plan->command.env_changes.empty());
  EXPECT_EQ(plan->command.env_changes.back().first, "TARVICK_SANDBOX_SETTINGS");
  // The settings travel as JSON text in the last change, and a request that sets none yields an
  // empty object rather than no variable.
  EXPECT_EQ(plan->command.env_changes.back().second, std::optional<std::string>("{}"));
}

TEST(LaunchCommand, DirectLaunchStartsTheRelayAndHidesTheSettings) {
  auto plan = client::local_launch_plan(request(true), "/usr/bin/tarvick", 4242);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->command.program, "/usr/bin/tarvick");
  EXPECT_EQ(plan->command.args, (std::vector<std::string>{"worker-relay", "/opt/worker", "worker", "--x"}));
  // An empty optional means the variable is removed from the child's environment, so settings
  // present in the server's own environment do not reach a worker started directly. The comparison
  // covers the whole list in order, so one more change in the plan fails here.
  EXPECT_EQ(plan->command.env_changes,
            (Changes{{"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0"}, {"TARVICK_SANDBOX_SETTINGS", std::nullopt}}));
}

// Started through the runner the installation check verified, a sandboxed
// worker gets exactly what the `sandbox` subcommand would have executed:
// the runner's command line, the settings turned into its configuration
// with this server as the owner, and the launch's variables, with the
// program taken from the verified descriptor.
TEST(LaunchCommand, TheVerifiedRunnerStartsAsTheSandboxSubcommandWouldExecuteIt) {
  client::RelayWorkerRequest r = request(false);
  // With `inherit_environment` false the launch's variables must be written into the settings
  // themselves, which is what puts an `environment` object into the configuration checked at the
  // end.
  r.sandbox_settings = std::move(json::parse(R"({"network":"restricted","inherit_environment":false})")->as_object());
  // Planned without a runner, this launch goes through the `sandbox` subcommand. Its settings are
  // the reference for the second plan, so both must come from the same request and process id.
  auto launch = client::local_launch_plan(r, "/usr/bin/tarvick", 4242);
  ASSERT_TRUE(launch.has_value());
  // Nothing is executed in this test, so the descriptor only has to be open. The test keeps its
  // own reference to the runner, which keeps the descriptor number valid for the comparison below.
  auto runner = std::make_shared<const sandbox::installation::VerifiedRunner>(sandbox::installation::VerifiedRunner{
      "/opt/t/libexec/tarvick-sandbox", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))});
  ASSERT_TRUE(runner->fd.valid());
  // The callback that supplies a runner is what turns the plan from the subcommand form into a
  // direct start of that runner.
  auto planned = client::local_launch_plan(r, "/usr/bin/tarvick", 4242, [&] { return runner; });
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const process::Command* direct = &planned->command;
  EXPECT_EQ(direct->program, "/opt/t/libexec/tarvick-sandbox");
  // The command carries the very descriptor number the runner owns, not a duplicate, so the runner
  // has to outlive the start of the command.
  EXPECT_EQ(direct->program_fd, runner->fd.get());
  // Neither `sandbox` nor `--exit-with-parent` is left: the parent's process id moves into the
  // configuration as `parent_pid`.
  EXPECT_EQ(direct->args, (std::vector<std::string>{"--config-env", "TARVICK_SANDBOX_CONFIG", "--", "/usr/bin/tarvick",
                                                     "worker-relay", "/opt/worker", "worker", "--x"}));
  // The changes apply in order: the last one of a name holds.
  std::map<std::string, std::optional<std::string>> environment;
  for (const auto& [name, value] : direct->env_changes) environment[name] = value;
  // `at` throws for a name that has no change at all, so this checks an explicit removal and not
  // merely that the variable goes unmentioned.
  EXPECT_EQ(environment.at("TARVICK_SANDBOX_SETTINGS"), std::nullopt);
  EXPECT_EQ(environment.at("TARVICK_SANDBOX"), std::optional<std::string>("1"));
  EXPECT_EQ(environment.at("LD_PRELOAD"), std::nullopt);
  EXPECT_EQ(environment.at("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"), std::optional<std::string>("0"));
  // The configuration the subcommand would build from the settings it was
  // given in the environment.
  const auto& wrapped = launch->command.env_changes.back();
  ASSERT_EQ(wrapped.first, "TARVICK_SANDBOX_SETTINGS");
  auto settings = json::parse(*wrapped.second);
  ASSERT_TRUE(settings.has_value());
  // Both configurations are compared as serialized text, so the order of their members counts as
  // well as their values.
  const std::string expected =
      json::to_string(json::Value(sandbox::runner_configuration(std::move(settings->as_object()), 4242)));
  ASSERT_TRUE(environment.at("TARVICK_SANDBOX_CONFIG").has_value());
  EXPECT_EQ(*environment.at("TARVICK_SANDBOX_CONFIG"), expected);
  // The comparison above would still hold if both routes changed together, so the literal fixes
  // the text itself. The first two members come from the request, `environment` is added because
  // the sandbox does not inherit, and `version` and `lifecycle` follow from
  // `runner_configuration`.
  EXPECT_EQ(expected,
            R"({"network":"restricted","inherit_environment":false,"environment":)"
            R"({"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION":"0"},"version":2,"lifecycle":)"
            R"({"private_tmp":{"environment":["TMPDIR"]},"parent_pid":4242,"sigterm":"retire"}})");
}

// The runner started by the server reads the server's repository ledger from
// a memory file of the plan's, named in its lifecycle; the subcommand, which
// would not pass it on, gets none.
TEST(LaunchCommand, TheVerifiedRunnerIsHandedTheRepositoryLedger) {
  client::RelayWorkerRequest r = request(false);
  // An empty ledger is enough: its presence in the request, not its content, makes the plan create
  // a descriptor.
  r.repository_ledger = std::make_shared<sandbox::git_protection::RepositoryLedger>();
  auto runner = std::make_shared<const sandbox::installation::VerifiedRunner>(sandbox::installation::VerifiedRunner{
      "/opt/t/libexec/tarvick-sandbox", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))});
  auto planned = client::local_launch_plan(r, "/usr/bin/tarvick", 4242, [&] { return runner; });
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  ASSERT_TRUE(planned->repository_ledger.valid());
  // The plan's descriptor is close-on-exec, so it does not leak into other programs the server
  // starts. The runner can use it only if the flag is cleared in the child before the exec.
  EXPECT_EQ(::fcntl(planned->repository_ledger.get(), F_GETFD), FD_CLOEXEC);
  std::map<std::string, std::optional<std::string>> environment;
  for (const auto& [name, value] : planned->command.env_changes) environment[name] = value;
  ASSERT_TRUE(environment.at("TARVICK_SANDBOX_CONFIG").has_value());
  // The number in the configuration must be the one the plan holds. With descriptor 7 the text
  // ends in `"repository_ledger":7}}`, where the two braces close `lifecycle` and the
  // configuration.
  EXPECT_TRUE(environment.at("TARVICK_SANDBOX_CONFIG")
                  ->ends_with(R"("sigterm":"retire","repository_ledger":)" +
                              std::to_string(planned->repository_ledger.get()) + "}}"))
      << *environment.at("TARVICK_SANDBOX_CONFIG");

  // The same request, ledger included, planned without a runner: the ledger alone does not produce
  // a descriptor.
  auto wrapped = client::local_launch_plan(r, "/usr/bin/tarvick", 4242);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_FALSE(wrapped->repository_ledger.valid());
}

// A relay of its own needs no `worker-relay` word, so the arguments start directly with the
// worker's program. The server's executable, though passed in, does not occur in the command.
TEST(LaunchCommand, AGivenRelayReplacesTheBuiltInOne) {
  auto plan = client::local_launch_plan(request(true, "/opt/relay"), "/usr/bin/tarvick", 1);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->command.program, "/opt/relay");
  EXPECT_EQ(plan->command.args, (std::vector<std::string>{"/opt/worker", "worker", "--x"}));
}

TEST(LaunchCommand, PythonSelectionAndDynamicResolution) {
  // `expected` is the full ordered list of changes except the trailing one for the sandbox
  // settings, which the loop takes off before comparing.
  struct Case {
    const char* name;
    std::optional<client::PythonSelection> python;
    bool dynamic;
    Changes expected;
    bool turned_off = false;
  };
  // Without a selection no Python variable is touched. The default removes both interpreter
  // variables and answers reticulate's managed environment switch with "no", while a chosen
  // interpreter sets its path and leaves that switch alone. The resolution variable comes last, as
  // "1", "0" or "off".
  std::vector<Case> cases{
      {"absent", std::nullopt, true, {{"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "1"}}},
      {"default",
       client::PythonSelection{client::PythonSelection::Default{}},
       false,
       {{"RETICULATE_PYTHON", std::nullopt},
        {"TARVICK_MANAGED_PYTHON", std::nullopt},
        {"RETICULATE_USE_MANAGED_VENV", "no"},
        {"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0"}}},
      {"interpreter",
       client::PythonSelection{client::PythonSelection::Interpreter{"/usr/bin/python3"}},
       false,
       {{"RETICULATE_PYTHON", "/usr/bin/python3"},
        {"TARVICK_MANAGED_PYTHON", std::nullopt},
        {"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0"}}},
      // Turned off by whoever started the server, not left without a
      // resolver: the worker's missing-module hint says which.
      {"turned_off", std::nullopt, false, {{"TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "off"}}, true},
  };
  ::unsetenv("RETICULATE_USE_MANAGED_VENV");
  // The "default" case gets its "no" only while the server's environment lacks
  // `RETICULATE_USE_MANAGED_VENV`, so the variable is unset before the loop to keep the result
  // independent of where the tests run.
  for (Case& c : cases) {
    client::RelayWorkerRequest r = request(true);
    r.python = c.python;
    r.dynamic_environment_resolution = c.dynamic;
    r.resolution_turned_off = c.turned_off;
    auto plan = client::local_launch_plan(r, "/t", 1);
    ASSERT_TRUE(plan.has_value()) << c.name;
    plan->command.env_changes.pop_back();  // the removed settings variable
    EXPECT_EQ(plan->command.env_changes, c.expected) << c.name;
  }
}

// The plan may write "no" only where the user's choice would not reach the worker. That choice can
// come from the server's environment or from the sandbox settings, so each case is checked in both
// places.
TEST(LaunchCommand, TheAmbientPythonSwitchTheUserSetIsKept) {
  struct Case {
    const char* name;
    bool no_sandbox;
    const char* settings;
    bool server_has_it;
    const char* expected;  ///< the worker's value, from the sandbox settings or inherited
  };
  // An isolated sandbox cuts off the server's "yes": with no entry of its own the worker gets
  // "no", and with an entry the entry holds. An inheriting sandbox lets the server's value
  // through, so nothing is written.
  std::vector<Case> cases{
      {"server, direct", true, "{}", true, "inherited"},
      {"server, inheriting sandbox", false, "{}", true, "inherited"},
      {"sandbox setting", false, R"({"environment":{"RETICULATE_USE_MANAGED_VENV":"yes"}})", false, "yes"},
      {"isolated sandbox setting", false,
       R"({"inherit_environment":false,"environment":{"RETICULATE_USE_MANAGED_VENV":"yes"}})", true, "yes"},
      {"isolated sandbox without one", false, R"({"inherit_environment":false})", true, "no"},
      {"nobody", false, "{}", false, "no"},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process and is read while planning, so it is prepared
    // before the plan is built and cleared right after, ahead of assertions that could leave the
    // test early.
    if (c.server_has_it) {
      ::setenv("RETICULATE_USE_MANAGED_VENV", "yes", 1);
    } else {
      ::unsetenv("RETICULATE_USE_MANAGED_VENV");
    }
    client::RelayWorkerRequest r = request(c.no_sandbox);
    r.python = client::PythonSelection{client::PythonSelection::Default{}};
    r.sandbox_settings = std::move(json::parse(c.settings)->as_object());
    auto plan = client::local_launch_plan(r, "/t", 1);
    ::unsetenv("RETICULATE_USE_MANAGED_VENV");
    ASSERT_TRUE(plan.has_value()) << c.name;
    // No change to the variable means that the worker sees the server's value. A later change
    // replaces an earlier one, and a removal reads as "removed", which no case expects.
    std::string value = "inherited";
    for (const auto& [name, change] : plan->command.env_changes) {
      if (name == "RETICULATE_USE_MANAGED_VENV") value = change.value_or("removed");
    }
    // The settings are read after the changes because an entry in their `environment` decides what
    // the sandboxed worker sees. Without that object or entry the value found so far stands.
    if (!c.no_sandbox) {
      const auto& settings = plan->command.env_changes.back();
      ASSERT_EQ(settings.first, "TARVICK_SANDBOX_SETTINGS") << c.name;
      auto parsed = json::parse(*settings.second);
      ASSERT_TRUE(parsed.has_value()) << c.name;
      const json::Value* configured = parsed->find("environment");
      const json::Value* entry = configured ? configured->find("RETICULATE_USE_MANAGED_VENV") : nullptr;
      if (entry) value = std::string(entry->as_string());
    }
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

// The library directory is checked while planning, so a vanished one is reported by path before
// any process is started.
TEST(LaunchCommand, AManagedRLibraryMustStillExist) {
  client::RelayWorkerRequest r = request(true);
  r.managed_r = client::ManagedR{"/nonexistent/library", "/nonexistent/library"};
  EXPECT_EQ(error_of(client::local_launch_plan(r, "/t", 1)),
            "resolved R library `/nonexistent/library` no longer exists");
}

struct ExportCase {
  const char* name;
  const char* settings;
  // A name with a value is to be set, and one with an empty optional is to be removed.
  Changes variables;
  const char* expected;
};

class ExportEnvironment : public ::testing::TestWithParam<ExportCase> {};

// The settings are edited in place. An isolated sandbox has the values written in and the removals
// taken out. An inheriting one, also when the member is absent, loses its entries for the listed
// names, so they cannot override the command's variables. Other entries stay.
TEST_P(ExportEnvironment, CopiesOrRemovesTheRelaysVariables) {
  auto parsed = json::parse(GetParam().settings);
  ASSERT_TRUE(parsed.has_value());
  json::Object settings = std::move(parsed->as_object());
  ASSERT_TRUE(client::export_worker_environment(settings, GetParam().variables).has_value());
  EXPECT_EQ(json::to_string(json::Value(std::move(settings))), GetParam().expected);
}

// In "isolated_replaces_and_removes" `R_LIBS` goes from "old" to "/lib" in its old position, `A`
// disappears and `K` is kept. The last two cases hold values of the wrong type: the call succeeds
// and leaves them exactly as they were.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportEnvironment,
    ::testing::Values(
        ExportCase{"isolated_adds_environment",
                   R"({"inherit_environment":false})",
                   {{"R_LIBS", "/lib"}, {"A", std::nullopt}},
                   R"({"inherit_environment":false,"environment":{"R_LIBS":"/lib"}})"},
        ExportCase{"isolated_replaces_and_removes",
                   R"({"inherit_environment":false,"environment":{"R_LIBS":"old","A":"x","K":"keep"}})",
                   {{"R_LIBS", "/lib"}, {"A", std::nullopt}},
                   R"({"inherit_environment":false,"environment":{"R_LIBS":"/lib","K":"keep"}})"},
        ExportCase{"inheriting_removes",
                   R"({"inherit_environment":true,"environment":{"R_LIBS":"old","K":"keep"}})",
                   {{"R_LIBS", "/lib"}},
                   R"({"inherit_environment":true,"environment":{"K":"keep"}})"},
        ExportCase{"inheriting_by_default_removes",
                   R"({"environment":{"R_LIBS":"old","K":"keep"}})",
                   {{"R_LIBS", "/lib"}},
                   R"({"environment":{"K":"keep"}})"},
        ExportCase{"non_string_values_stay",
                   R"({"inherit_environment":false,"environment":{"R_LIBS":1}})",
                   {{"R_LIBS", "/lib"}},
                   R"({"inherit_environment":false,"environment":{"R_LIBS":1}})"},
        ExportCase{"no_environment_object",
                   R"({"inherit_environment":"yes"})",
                   {{"R_LIBS", "/lib"}},
                   R"({"inherit_environment":"yes"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExportEnvironment, RefusesNamesAndValuesThatAreNotUtf8) {
  json::Object settings;
  // Isolated settings are the ones into which variables get written, and JSON text has to be
  // UTF-8.
  settings.push_back(json::Member{json::String::owned("inherit_environment"), json::Value(false)});
  // The byte 0xff occurs nowhere in valid UTF-8. A bad name is refused without being quoted, while
  // a bad value is reported under its variable's name.
  EXPECT_EQ(error_of(client::export_worker_environment(settings, {{"A\xff", "1"}})),
            "worker environment name must be UTF-8");
  EXPECT_EQ(error_of(client::export_worker_environment(settings, {{"A", "\xff"}})),
            "worker environment value for 'A' must be UTF-8");
}

TEST(PythonSelectionFrom, OnlyExactlyManagedOrEmptyGivesTheDefault) {
  struct Case {
    // Null means that the variable is not set.
    const char* value;
    std::optional<std::string> interpreter;
  };
  // The match is on the whole string: "managed2" merely begins with the keyword and is therefore
  // taken as an interpreter path.
  for (Case c : {Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"managed", std::nullopt},
                 Case{"managed2", "managed2"}, Case{"/usr/bin/python3", "/usr/bin/python3"}}) {
    client::PythonSelection selection = client::python_selection_from(c.value);
    // The pointer is null when the selection holds the default, which the comparison below turns
    // into an empty optional.
    auto* path = std::get_if<client::PythonSelection::Interpreter>(&selection.choice);
    EXPECT_EQ(path ? std::optional(path->path) : std::nullopt, c.interpreter) << (c.value ? c.value : "unset");
  }
}

TEST(DynamicResolutionSetting, OnlyUnsetOrOneLeavesItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // The value is compared as it stands: " 1" is not trimmed, and an empty string counts as set and
  // so turns resolution off, unlike null.
  for (Case c : {Case{nullptr, true}, Case{"1", true}, Case{"0", false}, Case{"", false}, Case{"true", false},
                 Case{" 1", false}}) {
    EXPECT_EQ(client::dynamic_resolution_wanted(c.value), c.on) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace tarvick::worker_client::testing
