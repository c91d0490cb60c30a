// What the `sandbox` subcommand hands the runner: the configuration (the
// settings with `version` and `lifecycle`), the runner's arguments and its
// environment.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "sandbox/runner_exec.hpp"

namespace tarvick::sandbox {
namespace {

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The parse result is dereferenced unchecked, so `text` must be valid JSON with an object at the
// top. The object is moved into the return value because the parse result is a temporary that ends
// with this statement.
json::Object object_of(const char* text) { return std::move(json::parse(text)->as_object()); }

TEST(RunnerConfiguration, AddsVersionAndLifecycleAfterTheSettings) {
  // Comparing the serialized text makes member order part of the check: `b` stays ahead of `a`, so
  // the settings are not sorted. Without a parent pid, `lifecycle` holds `private_tmp` alone.
  EXPECT_EQ(json::to_string(json::Value(runner_configuration(object_of(R"({"b":1,"a":2})"), std::nullopt))),
            R"({"b":1,"a":2,"version":2,"lifecycle":{"private_tmp":{"environment":["TMPDIR"]}}})");
  // Members that the settings already have are overwritten where they stand: `lifecycle` stays
  // first and loses its 0, and `version` stays last and goes from 9 to 2. The pid 77 brings in
  // both `parent_pid` and `sigterm`.
  EXPECT_EQ(json::to_string(json::Value(runner_configuration(object_of(R"({"lifecycle":0,"a":2,"version":9})"), 77))),
            R"({"lifecycle":{"private_tmp":{"environment":["TMPDIR"]},"parent_pid":77,"sigterm":"retire"},"a":2,)"
            R"("version":2})");
  // A repository ledger comes last, under its descriptor.
  EXPECT_EQ(json::to_string(json::Value(runner_configuration(object_of(R"({"a":2})"), 77, 12))),
            R"({"a":2,"version":2,"lifecycle":{"private_tmp":{"environment":["TMPDIR"]},"parent_pid":77,)"
            R"("sigterm":"retire","repository_ledger":12}})");
  // Handed to a runner on a target, it says that the project's record there
  // is not the runner's.
  EXPECT_EQ(json::to_string(json::Value(runner_configuration(object_of(R"({"a":2})"), 77, 12, false))),
            R"({"a":2,"version":2,"lifecycle":{"private_tmp":{"environment":["TMPDIR"]},"parent_pid":77,)"
            R"("sigterm":"retire","repository_ledger":12,"project_record":false}})");
  // Without a ledger descriptor, the final `false` adds nothing, so the text equals that of a call
  // which leaves the argument out.
  EXPECT_EQ(json::to_string(json::Value(runner_configuration(object_of("{}"), 77, std::nullopt, false))),
            json::to_string(json::Value(runner_configuration(object_of("{}"), 77, std::nullopt))));
}

struct EnvCase {
  const char* name;
  // Name of a variable that already carries the configuration; when set, no configuration text is
  // expected among the changes.
  std::optional<std::string> config_env;
  std::optional<std::string> settings_env;
  // Compared as a vector, so the order of the changes counts as well as their content.
  Changes expected;  // the configuration text shows as "<config>"
};

class RunnerEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(RunnerEnvironment, ChangesTheInheritedEnvironmentInOrder) {
  const EnvCase& c = GetParam();
  auto command = runner_command("/p/libexec/tarvick-sandbox", {"sh", "-c", "x"}, std::nullopt, c.config_env,
                                c.settings_env, object_of(R"({"a":1})"));
  // Stops the test here on failure, since the lines below dereference `command`.
  ASSERT_TRUE(command.has_value()) << command.error().message();
  Changes changes = command->env_changes;
  for (auto& [name, value] : changes) {
    // The generated text is checked once here and then replaced by the placeholder, which keeps
    // the table rows short. With `config_env` set nothing is replaced, so an unexpected value
    // would show up in the comparison below.
    if (name == "TARVICK_SANDBOX_CONFIG" && value && !c.config_env) {
      EXPECT_EQ(*value, R"({"a":1,"version":2,"lifecycle":{"private_tmp":{"environment":["TMPDIR"]}}})");
      value = "<config>";
    }
  }
  EXPECT_EQ(changes, c.expected) << c.name;
  // The runner is told the variable's name, not the configuration itself; `--` separates its own
  // options from the command to run.
  std::vector<std::string> args = {"--config-env", c.config_env.value_or("TARVICK_SANDBOX_CONFIG"), "--", "sh", "-c",
                                   "x"};
  EXPECT_EQ(command->args, args);
  EXPECT_EQ(command->program, "/p/libexec/tarvick-sandbox");
}

// A change without a value, which takes the variable out of the environment.
const std::optional<std::string> kGone;

// The variable named by `config_env` must reach the runner untouched, so it is missing from its
// row's changes. Naming `TARVICK_SANDBOX` therefore drops even the usual setting to "1", which
// would overwrite the configuration. The row names become test name suffixes, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerEnvironment,
    ::testing::Values(
        EnvCase{"settings", std::nullopt, std::nullopt,
                {{"TARVICK_SANDBOX_SETTINGS", kGone}, {"TARVICK_SANDBOX_CONFIG", "<config>"}, {"TARVICK_SANDBOX", "1"},
                 {"DYLD_INSERT_LIBRARIES", kGone}, {"LD_PRELOAD", kGone}}},
        EnvCase{"settings_env", std::nullopt, "MY_SETTINGS",
                {{"MY_SETTINGS", kGone}, {"TARVICK_SANDBOX_SETTINGS", kGone}, {"TARVICK_SANDBOX_CONFIG", "<config>"},
                 {"TARVICK_SANDBOX", "1"}, {"DYLD_INSERT_LIBRARIES", kGone}, {"LD_PRELOAD", kGone}}},
        EnvCase{"config_env_config", "TARVICK_SANDBOX_CONFIG", std::nullopt,
                {{"TARVICK_SANDBOX_SETTINGS", kGone}, {"TARVICK_SANDBOX", "1"}, {"DYLD_INSERT_LIBRARIES", kGone},
                 {"LD_PRELOAD", kGone}}},
        EnvCase{"config_env_settings", "TARVICK_SANDBOX_SETTINGS", std::nullopt,
                {{"TARVICK_SANDBOX_CONFIG", kGone}, {"TARVICK_SANDBOX", "1"}, {"DYLD_INSERT_LIBRARIES", kGone},
                 {"LD_PRELOAD", kGone}}},
        EnvCase{"config_env_other", "OTHER", std::nullopt,
                {{"TARVICK_SANDBOX_SETTINGS", kGone}, {"TARVICK_SANDBOX_CONFIG", kGone}, {"TARVICK_SANDBOX", "1"},
                 {"DYLD_INSERT_LIBRARIES", kGone}, {"LD_PRELOAD", kGone}}},
        EnvCase{"config_env_marker", "TARVICK_SANDBOX", std::nullopt,
                {{"TARVICK_SANDBOX_SETTINGS", kGone}, {"TARVICK_SANDBOX_CONFIG", kGone}, {"DYLD_INSERT_LIBRARIES", kGone},
                 {"LD_PRELOAD", kGone}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerCommand, RefusesSettingsTooLargeForOneVariable) {
  json::Object settings;
  // The value alone is as long as the limit, so the variable's name and the JSON around it are
  // certain to push the string over.
  settings.push_back({json::String::owned("big"), json::Value::string(std::string(kEnvironmentStringLimit, 'x'))});
  auto command = runner_command("/r", {"true"}, std::nullopt, std::nullopt, std::nullopt, std::move(settings));
  ASSERT_FALSE(command.has_value());
  EXPECT_TRUE(command.error().message().starts_with("failed to launch private sandbox runner: sandbox settings of "))
      << command.error().message();
  EXPECT_NE(command.error().message().find("do not fit in the environment variable TARVICK_SANDBOX_CONFIG"),
            std::string::npos);
}

TEST(CheckFitsEnvironment, AcceptsUpToTheLimit) {
  std::string name = "TARVICK_SANDBOX_SETTINGS";
  // An environment string is `name=value` with a terminating NUL, hence the 2. The name here has
  // 24 characters, so a value of the limit minus 26 fits and one more byte does not.
  std::size_t largest = kEnvironmentStringLimit - name.size() - 2;
  EXPECT_TRUE(check_fits_environment(name, std::string(largest, 'x')).has_value());
  EXPECT_FALSE(check_fits_environment(name, std::string(largest + 1, 'x')).has_value());
}

TEST(ExecPrivateRunner, RefusesAnOwnerThatIsNotTheParent) {
  // A successful exec does not return, so the function's only result is an `Error`. Owner pid 1
  // stands for a process that is normally not this test's parent.
  Error error = exec_private_runner({"true"}, 1, std::nullopt, std::nullopt, {});
  if (::getppid() == 1) GTEST_SKIP() << "this test runs as a child of pid 1";
  EXPECT_EQ(error.message(), "sandbox owner 1 is not the launcher's current parent");
}

}  // namespace
}  // namespace tarvick::sandbox
