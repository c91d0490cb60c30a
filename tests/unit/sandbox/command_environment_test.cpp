// The command's environment, for a run and for the preflight's proof.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/runner/command_environment.hpp"

namespace tarvick::sandbox::runner {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// One row of the table: the kind of start, whether the configuration inherits, whether a private
// temporary directory exists, and the exact list expected. Order and duplicates matter, because
// the result is compared as a vector of pairs.
struct EnvironmentCase {
  const char* name;
  StartKind kind;
  bool inherit;
  bool private_tmp;
  Variables expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class CommandEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(CommandEnvironment, SetsWhatTheStartMayHaveInOrder) {
  const EnvironmentCase& c = GetParam();
  RunnerConfig config;
  config.inherit_environment = c.inherit;
  // LANG is also among the inherited variables, so an inheriting run must list it twice, with the
  // configured value after the inherited one.
  config.environment = {{"LANG", "C.UTF-8"}, {"FROM_CONFIG", "x"}};
  // These are the names that receive the directory's path, in this order. They stay configured in
  // each row, so a row without the directory shows that names alone set nothing.
  config.private_tmp = std::vector<std::string>{"TMPDIR", "TMP"};
  // The server's own variables, its configuration and one without a value
  // among them.
  const std::vector<std::string_view> inherited = {
      "HOME=/home/u", "SANDBOX_CONFIG={\"a\":1}", "NOVALUE", "LD_PRELOAD=/tmp/evil.so", "LANG=de_DE", "EMPTY="};
  std::optional<std::string> tmp;
  if (c.private_tmp) tmp = "/tmp/tarvick-sandbox-abc";
  // The second argument names the variable that carries the configuration, which is left out of
  // the result. NOVALUE is dropped for lack of "=", while "EMPTY=" is kept with an empty value.
  // The expected order is inherited, configured, the sandbox marker, then the temporary directory
  // names.
  EXPECT_EQ(command_environment(config, "SANDBOX_CONFIG", inherited, tmp, c.kind), c.expected) << c.name;
}

// The rows cross the kind of start with both flags where the outcome can differ. The closing
// lambda turns each row's name into the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandEnvironment,
    ::testing::Values(
        EnvironmentCase{"run_inheriting",
                        StartKind::Run,
                        true,
                        true,
                        {{"HOME", "/home/u"},
                         {"LD_PRELOAD", "/tmp/evil.so"},
                         {"LANG", "de_DE"},
                         {"EMPTY", ""},
                         {"LANG", "C.UTF-8"},
                         {"FROM_CONFIG", "x"},
                         {"TARVICK_SANDBOX", "1"},
                         {"TMPDIR", "/tmp/tarvick-sandbox-abc"},
                         {"TMP", "/tmp/tarvick-sandbox-abc"}}},
        EnvironmentCase{"run_not_inheriting",
                        StartKind::Run,
                        false,
                        true,
                        {{"LANG", "C.UTF-8"},
                         {"FROM_CONFIG", "x"},
                         {"TARVICK_SANDBOX", "1"},
                         {"TMPDIR", "/tmp/tarvick-sandbox-abc"},
                         {"TMP", "/tmp/tarvick-sandbox-abc"}}},
        EnvironmentCase{"run_without_private_tmp",
                        StartKind::Run,
                        false,
                        false,
                        {{"LANG", "C.UTF-8"}, {"FROM_CONFIG", "x"}, {"TARVICK_SANDBOX", "1"}}},
        // The proof's program takes neither the server's variables nor the
        // configured ones, whatever the configuration says.
        EnvironmentCase{
            "proof_of_an_inheriting_configuration",
            StartKind::Proof,
            true,
            true,
            {{"TARVICK_SANDBOX", "1"}, {"TMPDIR", "/tmp/tarvick-sandbox-abc"}, {"TMP", "/tmp/tarvick-sandbox-abc"}}},
        EnvironmentCase{
            "proof_of_a_closed_configuration",
            StartKind::Proof,
            false,
            true,
            {{"TARVICK_SANDBOX", "1"}, {"TMPDIR", "/tmp/tarvick-sandbox-abc"}, {"TMP", "/tmp/tarvick-sandbox-abc"}}},
        EnvironmentCase{"proof_without_private_tmp", StartKind::Proof, true, false, {{"TARVICK_SANDBOX", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvick::sandbox::runner
