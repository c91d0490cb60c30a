// The preflight run with stand-in commands, and the wrapper command line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "sandbox/launch.hpp"

namespace tarvick::sandbox::launch {
namespace {

// Runs short shell scripts in place of the real preflight and checks the text reported for each
// way they end, then the command line and settings made for the sandbox wrapper. shell turns a
// script into a command for /bin/sh, and run_preflight runs it under a time limit and gives
// success or an error. What the script prints to standard error becomes part of that error; its
// standard output does not.
process::Command shell(const char* script) {
  process::Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

TEST(Preflight, ReportsHowTheRunEnded) {
  struct Row {
    const char* script;
    const char* expected;  // "" for success
  };
  // Whitespace at the end of standard error is dropped while the newline inside stays. The byte
  // 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. `$$` is the shell itself, so
  // the last script dies by the signal with nothing to show after the colon.
  for (const Row& row : {
           Row{"echo ignored; true", ""},
           Row{"echo ignored; printf 'first\\nboom \\n\\n' >&2; exit 1",
               "sandbox preflight failed (exit status: 1): first\nboom"},
           Row{"printf 'bad \\377 byte' >&2; exit 3", "sandbox preflight failed (exit status: 3): bad \xEF\xBF\xBD byte"},
           Row{"kill -KILL $$", "sandbox preflight failed (signal: 9 (SIGKILL)): "},
       }) {
    auto ran = run_preflight(shell(row.script), std::chrono::seconds(30));
    if (*row.expected == '\0') {
      EXPECT_TRUE(ran.has_value()) << row.script << ": " << ran.error().message();
    } else {
      ASSERT_FALSE(ran.has_value()) << row.script;
      EXPECT_EQ(ran.error().message(), row.expected);
    }
  }
}

TEST(Preflight, AProgramThatCannotStartIsReported) {
  auto ran = run_preflight(process::Command("/nonexistent/runner"), std::chrono::seconds(30));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "cannot start sandbox preflight: No such file or directory (os error 2)");
}

TEST(Preflight, AHangingRunIsKilledWithItsProcessGroupAtTheLimit) {
  // The background child keeps the output pipes open: only killing the
  // whole group lets the wait end.
  auto start = std::chrono::steady_clock::now();
  auto ran = run_preflight(shell("sleep 60 & sleep 60"), std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "sandbox preflight did not finish within 1 s");
  // Well under the 60 s of the sleeps, so waiting for them to end by themselves would fail here,
  // yet with room above the 1 s limit for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(WrapCommand, NamesTheOwnerAndCarriesTheSettings) {
  // The settings travel in an environment variable and the arguments carry just its name; what
  // follows `--` is the wrapped command, unchanged.
  process::Command wrapper = wrap_command("/opt/t/bin/tarvick", 4242, R"({"a":1})", {"/opt/t/bin/tarvick", "worker-relay"});
  EXPECT_EQ(wrapper.program, "/opt/t/bin/tarvick");
  EXPECT_EQ(wrapper.args, (std::vector<std::string>{"sandbox", "--exit-with-parent", "4242", "--settings-env",
                                                    "TARVICK_SANDBOX_SETTINGS", "--", "/opt/t/bin/tarvick",
                                                    "worker-relay"}));
  ASSERT_EQ(wrapper.env_changes.size(), 1u);
  EXPECT_EQ(wrapper.env_changes[0].first, "TARVICK_SANDBOX_SETTINGS");
  EXPECT_EQ(wrapper.env_changes[0].second, R"({"a":1})");
}

TEST(PrepareSandboxLaunch, WithoutALabelBuildsTheSettingsForTheCurrentDirectoryOnly) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  json::Object policy;
  policy.push_back({json::String::owned("extends"), json::Value::string("base")});
  auto settings = prepare_sandbox_launch(std::nullopt, std::move(policy), {});
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  // The policy's one entry plus an added one, whose value is the current directory.
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ((*settings)[1].value.as_string(), cwd);
}

}  // namespace
}  // namespace tarvick::sandbox::launch
