// The serve sequence up to the server, and the standalone sandbox checks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "main/start.hpp"
#include "scratch_directory.hpp"
#include "settings/target/write.hpp"

namespace tarvick::main {
namespace {

using testing_support::ScratchDirectory;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ServeCase {
  const char* name;
  std::string file;  // empty: no configuration file
  cli::Serve serve;
  std::string expected;
};

cli::Serve serve_with(std::vector<std::string> roots, std::optional<std::string> worker = {}, bool no_sandbox = false) {
  cli::Serve s;
  s.writable_root = std::move(roots);
  s.worker = std::move(worker);
  s.no_sandbox = no_sandbox;
  return s;
}

// The line break at the end lets this text follow another top-level section, as in the hand-over
// case that puts a sandbox section before it.
const std::string kDockerTarget = "target: {workspace: /w, compute: {kind: docker, image: i}}\n";
const std::string kSandboxTarget =
    "target: {workspace: /w, compute: {kind: docker_sandbox, template: 'r/p@sha256:" + kDigest + "'}}\n";

// `config_env` and `settings_env` hold names of variables, not their values. The value in
// `environment` goes to TARVICK_TEST_SETTINGS alone, so a case naming X or S does not set that
// variable.
struct SandboxCase {
  const char* name;
  std::optional<std::string> config_env;
  std::optional<std::string> settings_env;
  std::vector<std::string> overrides;
  const char* environment;  // value of TARVICK_TEST_SETTINGS, or nullptr to unset it
  std::string file;
  std::string expected;
};

class StandaloneSandbox : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(StandaloneSandbox, Checks) {
  const SandboxCase& c = GetParam();
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  if (!c.file.empty()) scratch.write_config(c.file);
  // The environment belongs to the whole process, so the variable is set or removed for every
  // case; otherwise a value from an earlier case would still be there for `settings_env_missing`.
  if (c.environment) {
    ::setenv("TARVICK_TEST_SETTINGS", c.environment, 1);
  } else {
    ::unsetenv("TARVICK_TEST_SETTINGS");
  }
  Error error = check_standalone_sandbox({"true"}, std::nullopt, c.config_env, c.settings_env, {}, c.overrides);
  EXPECT_EQ(error.message(), c.expected);
}

// The test program has no installation around it: reaching the runner shows
// as its installation check failing, naming the runner it looked for.
std::string missing_runner() {
  // Two steps up from the program: /x/bin/t gives the prefix /x and the runner
  // /x/libexec/tarvick-sandbox. The link is resolved first, as the parents of the unresolved path
  // would lead to /proc.
  std::filesystem::path prefix = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  return "failed to verify the private sandbox runner: No such file or directory (os error 2): `" +
         (prefix / "libexec/tarvick-sandbox").string() +
         "` is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) or run "
         "`tarvick serve --no-sandbox`";
}
const std::string kRunner = missing_runner();

// `config_env_reads_nothing` names a variable the test does not set, next to a file that is broken
// YAML, and still reaches the runner, so neither stops that path. A settings variable must hold a
// JSON object: a missing value, one that is not UTF-8, `[1]` and `{` each get their own text, the
// last two with the parser's position.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandaloneSandbox,
    ::testing::Values(
        SandboxCase{"config_env_with_override", "X", std::nullopt, {"a=1"}, nullptr, "",
                    "configuration overrides cannot be combined with --config-env or --settings-env"},
        SandboxCase{"settings_env_with_override", std::nullopt, "S", {"a=1"}, nullptr, "",
                    "configuration overrides cannot be combined with --config-env or --settings-env"},
        SandboxCase{"config_env_reads_nothing", "X", std::nullopt, {}, nullptr, "a: [", kRunner},
        SandboxCase{"settings_env_missing", std::nullopt, "TARVICK_TEST_SETTINGS", {}, nullptr, "",
                    "cannot read sandbox settings environment 'TARVICK_TEST_SETTINGS': environment variable not "
                    "found"},
        SandboxCase{"settings_env_not_unicode", std::nullopt, "TARVICK_TEST_SETTINGS", {}, "\xff", "",
                    "cannot read sandbox settings environment 'TARVICK_TEST_SETTINGS': environment variable was not "
                    "valid unicode"},
        SandboxCase{"settings_env_array", std::nullopt, "TARVICK_TEST_SETTINGS", {}, "[1]", "",
                    "invalid sandbox settings environment 'TARVICK_TEST_SETTINGS': invalid type: sequence, expected a "
                    "map at line 1 column 1"},
        SandboxCase{"settings_env_syntax", std::nullopt, "TARVICK_TEST_SETTINGS", {}, "{", "",
                    "invalid sandbox settings environment 'TARVICK_TEST_SETTINGS': EOF while parsing an object at "
                    "line 1 column 1"},
        SandboxCase{"settings_env_object", std::nullopt, "TARVICK_TEST_SETTINGS", {}, "{\"a\":1}", "", kRunner},
        SandboxCase{"compute_provider", std::nullopt, std::nullopt, {}, nullptr, kSandboxTarget,
                    "standalone sandbox is local and cannot use the resolved compute provider; use tarvick serve for "
                    "Docker Sandbox execution"},
        SandboxCase{"configuration_refusal", std::nullopt, std::nullopt, {"sandbox.lifecycle=1"}, nullptr, "",
                    "configuration with CLI overrides: sandbox.lifecycle is managed by Tarvick"},
        SandboxCase{"default", std::nullopt, std::nullopt, {}, nullptr, "", kRunner}),
    [](const auto& test) { return std::string(test.param.name); });

/// What the sequences handed to the subsystems, recorded by stand-ins.
struct Recorder {
  bool prepared = false;
  std::optional<std::string> label;
  std::string prepared_settings;
  std::vector<std::string> prepared_roots;
  std::optional<server::ServerStart> start;
  /// The failure the server's client was told instead of a worker client.
  std::optional<std::string> client_told;
  std::string runner_settings;

  // The functions hold `this`, so the recorder must stay in place while they may be called. A
  // second call gives functions that write to the same fields.
  StartSubsystems subsystems() {
    StartSubsystems s;
    s.prepare_sandbox_launch = [this](std::optional<std::string> l, json::Object settings,
                                      std::vector<std::string> roots) -> Result<json::Object> {
      prepared = true;
      // The root `/fail` selects a failed preflight. The message dereferences the label, so a case
      // with this root needs a configuration file or an override to supply one.
      if (roots == std::vector<std::string>{"/fail"}) {
        return fail(*l + ": sandbox preflight failed (exit status: 1): refused");
      }
      label = std::move(l);
      prepared_settings = json::to_string(json::Value(settings));
      prepared_roots = std::move(roots);
      // A mark to recognise the returned settings by: a caller that passed on its own copy would
      // hand over `{"network":"enabled"}` without `built`.
      settings.push_back(json::Member{json::String::owned("built"), json::Value(true)});
      return settings;
    };
    // Gives a fresh client state, so it is not the source of a refusal. What ends up in
    // client_told comes from another builder that run_serve passes to the server.
    s.build_worker_client =
        [](const server::ServerStart&) -> Result<std::shared_ptr<worker_client::client::ClientRecord>> {
      return worker_client::client::new_shared_state({});
    };
    // As the server does: the worker client is built, and a failure to
    // build it is what the MCP client is told and what the server returns.
    s.serve = [this](server::ServerStart value, const WorkerClientBuilder& build_client) -> Result<void> {
      EXPECT_TRUE(build_client);
      // The builder reads the start values, so it runs before they are moved into `start`. They
      // are stored ahead of the error check so that both outcomes keep them.
      auto built = build_client(value);
      start = std::move(value);
      if (!built) {
        client_told = built.error().message();
        return std::unexpected(built.error());
      }
      return {};
    };
    // The result type is an Error with no success value. The fixed text shows that the call got
    // this far and that its error comes back unchanged.
    s.exec_private_runner = [this](const std::vector<std::string>&, std::optional<std::uint32_t>,
                                   const std::optional<std::string>&, const std::optional<std::string>&,
                                   json::Object settings) {
      runner_settings = json::to_string(json::Value(settings));
      return Error("replaced");
    };
    return s;
  }
};

class ServeSequence : public ::testing::TestWithParam<ServeCase> {};

// A failing step ends the start-up, and its text reaches the MCP client
// through a server with nothing to serve: a client that sees only the end of
// the connection cannot say why.
TEST_P(ServeSequence, StopsAtTheFirstFailingStepAndTellsTheClient) {
  const ServeCase& c = GetParam();
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  if (!c.file.empty()) scratch.write_config(c.file);
  Recorder recorder;
  auto outcome = run_serve(cli::ConfigOverrides{}, c.serve, recorder.subsystems());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), c.expected);
  EXPECT_EQ(recorder.client_told, c.expected);
  // The server is started although the start-up failed, and it gets nothing of what the case
  // configured: two cases have a target in their file and one names the worker `/w`, yet these
  // values arrive empty.
  ASSERT_TRUE(recorder.start.has_value());
  EXPECT_FALSE(recorder.start->target.has_value());
  EXPECT_FALSE(recorder.start->worker.has_value());
  EXPECT_TRUE(recorder.start->sandbox_settings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeSequence,
    ::testing::Values(
        ServeCase{"target_with_worker", kDockerTarget, serve_with({}, "/w"),
                  "Execution targets require the built-in worker and relay"},
        ServeCase{"sandbox_target_with_root", kSandboxTarget, serve_with({"/a"}),
                  "Docker Sandbox compute provider does not support --writable-root; use Docker Sandbox policy and "
                  "target.compute.mounts shared-path configuration"},
        ServeCase{"unloadable_configuration", "sandbox: {netwrok: enabled}\n", serve_with({}),
                  ".agents/tarvick/config.yaml: sandbox.netwrok: unknown field `netwrok`, expected one of "
                  "`provider`, `network`, `inherit_environment`, `environment`, `filesystem`, `workspace_options`, "
                  "`proxy`"},
        ServeCase{"failed_preflight", "sandbox: {network: enabled}\n", serve_with({"/fail"}),
                  ".agents/tarvick/config.yaml: sandbox preflight failed (exit status: 1): refused"}),
    [](const auto& test) { return std::string(test.param.name); });

// A server that cannot even be built for the report fails with its own text
// after the start-up's.
TEST(ServeSequence, TheServersOwnFailureFollowsTheStartupsFailure) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  scratch.write_config("sandbox: {network: on}\n");
  Recorder recorder;
  StartSubsystems subsystems = recorder.subsystems();
  // Replaces the recording server with one that fails without using the builder. The start-up's
  // failure then reaches no client, so both texts must come back in the returned error.
  subsystems.serve = [](server::ServerStart, const WorkerClientBuilder&) -> Result<void> {
    return fail("`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
  };
  auto outcome = run_serve(cli::ConfigOverrides{}, serve_with({}), subsystems);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            ".agents/tarvick/config.yaml: sandbox.network: unknown variant `on`, expected `restricted` or `enabled`; "
            "additionally `TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
}

struct HandOverCase {
  const char* name;
  std::string file;
  std::vector<std::string> overrides;
  cli::Serve serve;
  bool prepared;
  std::optional<std::string> label;
  std::string server_settings;
  std::string target;  // the target's JSON and roots, or empty without one
};

class ServeHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(ServeHandOver, PassesTheStartValues) {
  const HandOverCase& c = GetParam();
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  if (!c.file.empty()) scratch.write_config(c.file);
  Recorder recorder;
  auto outcome = run_serve(cli::ConfigOverrides{c.overrides}, c.serve, recorder.subsystems());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(recorder.prepared, c.prepared);
  EXPECT_EQ(recorder.label, c.label);
  ASSERT_TRUE(recorder.start.has_value());
  EXPECT_EQ(json::to_string(json::Value(recorder.start->sandbox_settings)), c.server_settings);
  // Puts the target and its roots into one string to compare: the JSON, then a space and the path
  // for each root, as in `{...} /r1 /r2`.
  std::string target;
  if (recorder.start->target) {
    target = *settings::target::target_to_json(recorder.start->target->first);
    for (const std::string& root : recorder.start->target->second) target += " " + root;
  }
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(recorder.start->no_sandbox, c.serve.no_sandbox);
}

// With no_sandbox and no target the file's settings are dropped, hence `{}`. With a target they
// travel unprepared, without `built`, and the writable roots go along with the target. The label
// is the file's path, or a fixed text when an override is given; with neither there is no label,
// yet the preparation still runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeHandOver,
    ::testing::Values(
        HandOverCase{"no_sandbox_skips_preparation", "sandbox: {network: enabled}\n", {}, serve_with({}, {}, true),
                     false, std::nullopt, "{}", ""},
        HandOverCase{"no_configuration_prepares_without_label", "", {}, serve_with({"/r"}), true, std::nullopt,
                     R"({"built":true})", ""},
        HandOverCase{"file_label", "sandbox: {network: enabled}\n", {}, serve_with({}), true,
                     ".agents/tarvick/config.yaml", R"({"network":"enabled","built":true})", ""},
        HandOverCase{"override_label", "", {"sandbox.network=enabled"}, serve_with({}), true,
                     "configuration with CLI overrides", R"({"network":"enabled","built":true})", ""},
        HandOverCase{"target_keeps_settings_and_roots", "sandbox: {network: enabled}\n" + kDockerTarget, {},
                     serve_with({"/r1", "/r2"}), false, std::nullopt, R"({"network":"enabled"})",
                     R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":"i","build":null,"pull":null,"mounts":[],"user":null},"workspace":"/w","command":["tarvick"]} /r1 /r2)"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ServeHandOver, PreparationRootsAreTheWritableRoots) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  Recorder recorder;
  ASSERT_TRUE(run_serve(cli::ConfigOverrides{}, serve_with({"/a", "/b"}), recorder.subsystems()).has_value());
  EXPECT_EQ(recorder.prepared_roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(recorder.prepared_settings, "{}");
}

// Takes both sources of settings through one recorder: first a named variable, whose settings go
// to the runner unprepared, then the configuration file, whose settings pass through the
// preparation.
TEST(StandaloneSandboxHandOver, SettingsReachTheRunner) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  Recorder recorder;
  ::setenv("TARVICK_TEST_SETTINGS", R"({"a":1,"b":2,"a":3})", 1);
  Error error = check_standalone_sandbox({"true"}, 7u, std::nullopt, "TARVICK_TEST_SETTINGS", {}, {},
                                         recorder.subsystems());
  EXPECT_EQ(error.message(), "replaced");
  // The repeated key `a` keeps its first place and takes its last value: 3 replaces 1 and still
  // stands ahead of `b`.
  EXPECT_EQ(recorder.runner_settings, R"({"a":3,"b":2})");
  // Checked before the second call, which does prepare and sets the flag on this same recorder.
  EXPECT_FALSE(recorder.prepared);

  // A plain Docker target does not stop the standalone check, unlike the docker_sandbox one in
  // `compute_provider`. The variable set above still exists, but this call does not name it, so
  // its settings must not show up.
  scratch.write_config("sandbox: {network: enabled}\ntarget: {workspace: /w, compute: {kind: docker, image: i}}\n");
  error = check_standalone_sandbox({"true"}, std::nullopt, std::nullopt, std::nullopt, {"/r"}, {},
                                   recorder.subsystems());
  EXPECT_EQ(recorder.runner_settings, R"({"network":"enabled","built":true})");
  EXPECT_EQ(recorder.label, ".agents/tarvick/config.yaml");
  EXPECT_EQ(recorder.prepared_roots, (std::vector<std::string>{"/r"}));
}

TEST(OverrideList, TopLevelFirst) {
  EXPECT_EQ(override_list(cli::ConfigOverrides{{"a=1", "b=2"}}, cli::ConfigOverrides{{"c=3"}}),
            (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

// The warning needs three things at once: a Docker target, no_sandbox, and a network setting that
// is the string `restricted`. Each case without a warning changes one of them.
TEST(UnenforcedRestriction, OnlyADockerTargetWithoutTheSandboxLeavesTheNetworkRestrictionUnenforced) {
  const std::string warning =
      "tarvick: sandbox.network: restricted is not enforced: a Docker target started with --no-sandbox joins "
      "Docker's bridge network, which reaches other hosts and the host's own services\n";
  settings::target::Target docker;
  docker.compute = settings::target::Docker{};
  settings::target::Target ssh;
  ssh.transport = settings::target::SshTransport{"host"};
  // Puts an unrelated member first, so the network setting does not stand at the front. An empty
  // argument leaves the member out, which is a different case from a value of another type.
  auto network = [](std::optional<json::Value> value) {
    json::Object object;
    object.push_back(json::Member{json::String::owned("inherit_environment"), json::Value(false)});
    if (value) object.push_back(json::Member{json::String::owned("network"), std::move(*value)});
    return object;
  };
  struct Case {
    const char* name;
    // A reference, so the two targets above have to outlive the table.
    const settings::target::Target& target;
    json::Object settings;
    bool no_sandbox;
    bool warned;
  };
  const Case cases[] = {
      {"restricted, Docker, no sandbox", docker, network(json::Value::string("restricted")), true, true},
      {"enabled", docker, network(json::Value::string("enabled")), true, false},
      {"no network setting", docker, network(std::nullopt), true, false},
      {"a value of another type", docker, network(json::Value(true)), true, false},
      {"the sandbox inside the container enforces it", docker, network(json::Value::string("restricted")), false,
       false},
      {"an SSH target", ssh, network(json::Value::string("restricted")), true, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> said = unenforced_restriction_warning(c.target, c.settings, c.no_sandbox);
    EXPECT_EQ(said, c.warned ? std::optional<std::string>(warning) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace tarvick::main
