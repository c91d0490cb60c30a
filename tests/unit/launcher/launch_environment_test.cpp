// The runtime's environment as the in-target launcher prepares it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json/reader.hpp"
#include "docker_sandbox/checks.hpp"
#include "launcher/launch_environment.hpp"
#include "scratch_directory.hpp"

namespace tarvick::launcher {
namespace {

/// The command's final word on a variable: a value, removed (nullopt), or
/// untouched (absent from the map).
std::map<std::string, std::optional<std::string>> changes_of(const process::Command& command) {
  std::map<std::string, std::optional<std::string>> last;
  // Later entries overwrite earlier ones, so a variable that was set and then removed ends up as
  // nullopt.
  for (const auto& [name, value] : command.env_changes) last[name] = value;
  return last;
}

// The text must be a JSON object, since its value is taken right after the expectation. The object
// is moved out of the parsed value, so callers own it independently of the parse result.
json::Object object_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value());
  return std::move(value->as_object());
}

/// Sets or unsets a variable of this process for one test.
class ScopedVariable {
 public:
  // A null value unsets the variable, while an empty string sets it to empty. The table below
  // needs both, because an empty variable and a missing one are separate cases.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is unset again rather than set to empty, so later tests in
  // this process see the environment they would have had.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The own_ fields are what the launcher's process holds, with nullptr for unset. The two optional
// fields are the expected outcome, where nullopt means an explicit removal.
struct ContainerCase {
  std::string name;
  std::string settings;
  const char* own_r_home;
  const char* own_python;
  std::optional<std::string> r_home;
  std::optional<std::string> python;
};

class ContainerEnvironment : public ::testing::TestWithParam<ContainerCase> {};

// Looking variables up with at() throws when the command never mentions them, so a row that
// expects nullopt also demands a recorded removal. Leaving the variable untouched would let the
// runtime inherit the launcher's value.
TEST_P(ContainerEnvironment, TakesRAndPythonFromTheSettingsElseFromTheLauncher) {
  const ContainerCase& c = GetParam();
  // Both variables must be in place before set_container_environment runs, because it falls back
  // to this process's environment. They are restored when the test body ends.
  ScopedVariable r_home("R_HOME", c.own_r_home);
  ScopedVariable python("RETICULATE_PYTHON", c.own_python);
  process::Command command("exe");
  set_container_environment(command, object_of(c.settings), "docker_sandbox");
  auto changes = changes_of(command);
  EXPECT_EQ(changes.at("R_HOME"), c.r_home);
  EXPECT_EQ(changes.at("RETICULATE_PYTHON"), c.python);
  EXPECT_EQ(changes.at("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"), "0");
  EXPECT_EQ(changes.at("TARVICK_EXECUTION_COMPUTE"), "docker_sandbox");
  EXPECT_EQ(changes.at("RETICULATE_USE_MANAGED_VENV"), "no");
  EXPECT_EQ(changes.at("TARVICK_MANAGED_PYTHON"), std::nullopt);
  EXPECT_EQ(changes.at("TARVICK_PREINSTALLED"), std::nullopt);
}

// In settings_win the empty R_HOME from the settings beats /opt/R, so an empty setting still
// counts as a value. The launcher's own RETICULATE_PYTHON is dropped when it is empty or
// "managed". In nothing_anywhere the number 7 is not a string, so it counts as no setting and
// R_HOME is removed. The lambda turns the row names into test names, which may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerEnvironment,
    ::testing::Values(ContainerCase{"image_values", "{}", "/opt/R", "/usr/bin/python3", "/opt/R", "/usr/bin/python3"},
                      ContainerCase{"settings_win", R"({"environment":{"R_HOME":"","RETICULATE_PYTHON":"/p"}})",
                                    "/opt/R", "/usr/bin/python3", "", "/p"},
                      ContainerCase{"managed_python_removed", "{}", nullptr, "managed", std::nullopt, std::nullopt},
                      ContainerCase{"empty_python_removed", "{}", nullptr, "", std::nullopt, std::nullopt},
                      ContainerCase{"nothing_anywhere", R"({"environment":{"R_HOME":7}})", nullptr, nullptr,
                                    std::nullopt, std::nullopt}),
    [](const auto& test) { return test.param.name; });

// The policy lists B before A, yet the command must receive A first, so the order does not depend
// on how the JSON was written. The unrelated network key must not disturb the reading.
TEST(WorkloadEnvironment, StartsEmptyWhenNotInheritedAndSetsVariablesInNameOrder) {
  auto workload =
      launch_protocol::launch::read_workload_environment(object_of(R"({"network":"x","environment":{"B":"2","A":"1"},)"
                                                                   R"("inherit_environment":false})"));
  ASSERT_TRUE(workload.has_value()) << workload.error();
  process::Command command("exe");
  // This change is made before the workload is applied. Because the policy does not inherit, it
  // must vanish too, which the count of exactly two changes below proves.
  command.env("EARLIER", "gone");
  apply_workload_environment(std::move(*workload), command);
  EXPECT_TRUE(command.clear_environment);
  // This has to be an assertion that stops the test, since the next lines index both entries.
  ASSERT_EQ(command.env_changes.size(), 2u);
  EXPECT_EQ(command.env_changes[0].first, "A");
  EXPECT_EQ(command.env_changes[1].first, "B");
}

// A missing inherit_environment key therefore means true, and a missing environment key means no
// variables.
TEST(WorkloadEnvironment, APolicyWithoutEitherKeyInheritsEverythingAndAddsNothing) {
  auto workload = launch_protocol::launch::read_workload_environment(object_of(R"({"filesystem":{}})"));
  ASSERT_TRUE(workload.has_value());
  EXPECT_TRUE(workload->inherit_environment);
  EXPECT_TRUE(workload->environment.empty());
}

// Only the common prefix is checked here; the table in the next test pins the full texts.
TEST(WorkloadEnvironment, RefusesMalformedSections) {
  for (const char* policy :
       {R"({"environment":[]})", R"({"environment":{"A":1}})", R"({"inherit_environment":"no"})"}) {
    auto workload = launch_protocol::launch::read_workload_environment(object_of(policy));
    ASSERT_FALSE(workload.has_value()) << policy;
    EXPECT_TRUE(workload.error().starts_with("invalid type: ")) << workload.error();
  }
}

TEST(WorkloadEnvironment, TheDockerSandboxCheckPassesExactlyTheSectionsTheLauncherTakes) {
  // Each section goes through the configuration's check and through the
  // launcher's reading and applying of it: a section that passes the check
  // must start the runtime, and one that the launcher would refuse must be
  // refused by the check first, with the reader's own text.
  struct Case {
    const char* policy;
    std::string refusal;  // the reader's text; empty when the section is taken
    // The defaults describe a section that changes nothing, so short rows need only the policy and
    // an empty refusal.
    bool inherit = true;
    std::vector<std::string> variables = {};  // applied in this order
  };
  const Case cases[] = {
      // An empty `environment:` line in YAML, or an empty `inherit_environment:`.
      {R"({"environment":null})", ""},
      {R"({"inherit_environment":null})", ""},
      {R"({"environment":null,"inherit_environment":null})", ""},
      {R"({})", ""},
      {R"({"environment":{}})", ""},
      {R"({"environment":{"B":"2","A":""},"inherit_environment":false})", "", false, {"A=", "B=2"}},
      // A repeated key keeps its last value, null included.
      {R"({"environment":{"A":"1"},"environment":null})", ""},
      {R"({"environment":null,"environment":{"A":"1"}})", "", true, {"A=1"}},
      {R"({"inherit_environment":false,"inherit_environment":null})", ""},
      {R"({"environment":[]})", "invalid type: sequence, expected a map"},
      {R"({"environment":"A=1"})", "invalid type: string \"A=1\", expected a map"},
      {R"({"environment":{"A":null}})", "invalid type: null, expected a string"},
      {R"({"environment":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"inherit_environment":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"inherit_environment":0})", "invalid type: integer `0`, expected a boolean"},
  };
  for (const Case& c : cases) {
    const json::Object policy = object_of(c.policy);
    auto checked = docker_sandbox::check_provider_options(policy, false, false);
    // Success is mapped to an empty string so that one comparison covers both outcomes. For an
    // environment of [] the expected text is the prefix followed by "invalid type: sequence,
    // expected a map".
    EXPECT_EQ(checked ? std::string() : checked.error().message(),
              c.refusal.empty() ? std::string() : "invalid Docker Sandbox workload environment: " + c.refusal)
        << c.policy;
    auto workload = launch_protocol::launch::read_workload_environment(policy);
    if (!c.refusal.empty()) {
      // The word "taken" matches no refusal in the table, so a section accepted by mistake shows
      // up as a readable mismatch.
      EXPECT_EQ(workload ? std::string("taken") : workload.error(), c.refusal) << c.policy;
      continue;
    }
    // A failure is recorded and the loop moves on, so one bad row does not hide the results of the
    // rest.
    if (!workload) {
      ADD_FAILURE() << c.policy << ": " << workload.error();
      continue;
    }
    process::Command command("exe");
    apply_workload_environment(std::move(*workload), command);
    EXPECT_EQ(command.clear_environment, !c.inherit) << c.policy;
    std::vector<std::string> applied;
    // Each change is flattened to name=value in the order it was applied. A removal would read
    // "(removed)", which keeps it distinct from an empty value such as "A=".
    for (const auto& [name, value] : command.env_changes) applied.push_back(name + "=" + value.value_or("(removed)"));
    EXPECT_EQ(applied, c.variables) << c.policy;
  }
}

// The steps build on each other: both paths exist, then the interpreter is deleted, then the
// library as well. Each call gets a fresh command so that earlier changes cannot satisfy a later
// check.
TEST(ManagedEnvironment, ChecksWhatWasPreparedStillExists) {
  testing_support::ScratchDirectory scratch;
  const std::filesystem::path library = std::filesystem::path(scratch.path()) / "library";
  std::filesystem::create_directory(library);
  const std::filesystem::path python = std::filesystem::path(scratch.path()) / "python";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // checked.
  std::ofstream(python) << "#!/bin/sh\n";

  launch_protocol::WorkerEnvironment environment;
  environment.discovery.managed = true;
  // The library path and the R_LIBS text differ on purpose: the first is checked for existence,
  // the second is passed on unchanged.
  environment.r = launch_protocol::ManagedR{library.string(), launch_protocol::OsString{"/lib:/more"}, {}};
  process::Command command("exe");
  ASSERT_TRUE(set_managed_environment(environment, command).has_value());
  auto changes = changes_of(command);
  EXPECT_EQ(changes.count("R_HOME"), 0u);  // no selection: as the launcher has it
  EXPECT_EQ(changes.at("R_LIBS"), "/lib:/more");
  EXPECT_EQ(changes.at("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"), "1");
  EXPECT_EQ(changes.at("RETICULATE_USE_MANAGED_VENV"), "no");
  EXPECT_EQ(changes.at("RETICULATE_PYTHON"), std::nullopt);

  // With an interpreter present, RETICULATE_PYTHON becomes the word "managed" rather than its
  // path, and the two empty lists are left out of the JSON.
  environment.python = python_records::ManagedPython{python.string(), {{"numpy"}, {}, {}}};
  process::Command managed("exe");
  ASSERT_TRUE(set_managed_environment(environment, managed).has_value());
  changes = changes_of(managed);
  EXPECT_EQ(changes.at("RETICULATE_PYTHON"), "managed");
  EXPECT_EQ(changes.at("TARVICK_MANAGED_PYTHON"), R"({"packages":["numpy"]})");
  EXPECT_EQ(changes.at("RETICULATE_USE_MANAGED_VENV"), std::nullopt);

  std::filesystem::remove(python);
  process::Command no_python("exe");
  EXPECT_EQ(set_managed_environment(environment, no_python).error().message(),
            "resolved remote Python interpreter no longer exists");
  std::filesystem::remove(library);
  process::Command no_library("exe");
  // The interpreter is still missing at this point, so this message also shows that the library is
  // checked first.
  EXPECT_EQ(set_managed_environment(environment, no_library).error().message(),
            "resolved R library `" + library.string() + "` no longer exists");
}

}  // namespace
}  // namespace tarvick::launcher
