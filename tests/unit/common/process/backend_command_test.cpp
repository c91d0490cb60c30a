#include "common/process/backend_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_directory.hpp"

namespace tarvick::process {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

CancellationPipe docker_handle() {
  auto pipe = new_cancellation_pipe("Docker");
  EXPECT_TRUE(pipe);
  return std::move(*pipe);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Whether `pid` is gone or a zombie, waiting up to 5 s for it to be so;
/// a process killed with its group may take a moment to be reaped by init.
bool ended_within_deadline(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  // The script writes the file before it blocks; the run only returns after
  // the script ended, so the file is complete by then.
  return static_cast<pid_t>(std::stol(read_file(file)));
}

struct StatusCase {
  const char* name;
  const char* script;
  CliOutput output;
  bool ok;
  const char* expected;  // the response, or the error text
};

TEST(RunCli, ExitStatusesAndDiagnosticTexts) {
  const StatusCase cases[] = {
      {"success", "printf hi; echo ignored >&2", CliOutput::Capture, true, "hi"},
      {"success without capture of stderr", "printf hi", CliOutput::CaptureStdout, true, "hi"},
      {"stderr captured", "echo boom >&2; exit 3", CliOutput::Capture, false,
       "Docker command failed with exit status: 3: boom\n"},
      {"stderr then stdout, no separator", "printf out; printf err >&2; exit 4", CliOutput::Capture, false,
       "Docker command failed with exit status: 4: errout"},
      {"stdout only when stderr is inherited", "echo out; echo boom >&2; exit 3", CliOutput::CaptureStdout, false,
       "Docker command failed with exit status: 3: out\n"},
      {"nothing written", "exit 3", CliOutput::Capture, false, "Docker command failed with exit status: 3"},
      {"nothing captured", "exit 5", CliOutput::Passthrough, false, "Docker command failed with exit status: 5"},
      // A pull's or a build's reason is its last word, on either stream.
      {"last line kept", "echo step 1/2; echo pulling >&2; printf 'no such host\\n\\n' >&2; exit 1",
       CliOutput::PassthroughKeepingReason, false, "Docker command failed with exit status: 1: no such host"},
      {"last line on standard output", "echo warning >&2; echo 'The command returned a non-zero code: 2'; exit 1",
       CliOutput::PassthroughKeepingReason, false,
       "Docker command failed with exit status: 1: The command returned a non-zero code: 2"},
      {"nothing written, nothing kept", "exit 5", CliOutput::PassthroughKeepingReason, false,
       "Docker command failed with exit status: 5"},
      {"success passed through", "echo done", CliOutput::PassthroughKeepingReason, true, ""},
      {"signal", "kill -9 $$", CliOutput::Capture, false, "Docker command failed with signal: 9 (SIGKILL)"},
      {"invalid UTF-8 replaced", "printf 'a\\377b' >&2; exit 1", CliOutput::Capture, false,
       "Docker command failed with exit status: 1: a\xEF\xBF\xBD"
       "b"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_cli(shell(c.script), docker_handle(), std::nullopt, c.output);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

TEST(RunCli, ResponseIsCappedAtOneMebibyte) {
  auto exact = run_cli(shell("head -c 1048576 /dev/zero"), docker_handle(), std::nullopt, CliOutput::Capture);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 1048576u);

  auto over = run_cli(shell("head -c 1048577 /dev/zero"), docker_handle(), std::nullopt, CliOutput::Capture);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Docker response exceeds 1 MiB");
}

TEST(RunCli, CommandThatCannotStartNamesTheLabel) {
  auto result = run_cli(Command("/nonexistent/docker"), docker_handle(), std::nullopt, CliOutput::Capture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot execute Docker command: No such file or directory (os error 2)");
}

TEST(RunCli, DeadlineKillsTheWholeProcessGroup) {
  testing_support::ScratchDirectory scratch;
  const auto pid_file = std::filesystem::path(scratch.path()) / "grandchild";
  const std::string script = "sleep 300 & echo $! > '" + pid_file.string() + "'; wait";
  // The deadline must fall while the script waits on its grandchild; a busy
  // machine may not have run the script that far by a short one, so a run
  // that ended before the pid was written is tried again with a longer one.
  std::error_code error;
  for (auto allowed = std::chrono::milliseconds(500); allowed <= 64s; allowed *= 2) {
    std::filesystem::remove(pid_file, error);
    const auto started = std::chrono::steady_clock::now();
    auto result = run_cli(shell(script), docker_handle(), started + allowed, CliOutput::Capture);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "target operation deadline exceeded");
    // Not held until the grandchild's own end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, allowed + 30s);
    if (std::filesystem::file_size(pid_file, error) == 0 || error) continue;
    EXPECT_TRUE(ended_within_deadline(read_pid(pid_file))) << "the forked grandchild outlived the deadline's kill";
    return;
  }
  FAIL() << "the script never started its grandchild before the deadline";
}

TEST(RunCli, PreCancelledHandleStartsNothing) {
  testing_support::ScratchDirectory scratch;
  const auto marker = std::filesystem::path(scratch.path()) / "started";
  auto handle = docker_handle();
  cancel(handle);
  cancel(handle);  // a second cancel does nothing
  auto checked = check_cancelled(handle);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Docker setup cancelled");

  auto result = run_cli(shell("touch '" + marker.string() + "'"), handle, std::nullopt, CliOutput::Capture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Docker setup cancelled");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a command ran although the handle was cancelled";
}

TEST(RunCli, CancellationWhileWaitingKillsTheGroup) {
  testing_support::ScratchDirectory scratch;
  const auto pid_file = std::filesystem::path(scratch.path()) / "grandchild";
  auto handle = docker_handle();
  EXPECT_TRUE(check_cancelled(handle));
  // The copy shares the pipe: cancelling it stops the run that holds the other.
  // Cancelled once the command waits with its grandchild started (a fixed
  // pause could end before a busy machine ran the script at all).
  std::thread canceller([copy = handle, pid_file] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    while (std::chrono::steady_clock::now() < deadline && (std::filesystem::file_size(pid_file, error) == 0 || error)) {
      std::this_thread::sleep_for(10ms);
    }
    cancel(copy);
  });
  const std::string script = "sleep 300 & echo $! > '" + pid_file.string() + "'; wait";
  auto result = run_cli(shell(script), handle, std::chrono::steady_clock::now() + 60s, CliOutput::Capture);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Docker setup cancelled");
  EXPECT_TRUE(ended_within_deadline(read_pid(pid_file)));
}

TEST(RunCli, DescendantHoldingStdoutOpenDoesNotHoldTheRun) {
  testing_support::ScratchDirectory scratch;
  const auto pid_file = std::filesystem::path(scratch.path()) / "grandchild";
  const std::string script = "sleep 300 & echo $! > '" + pid_file.string() + "'; printf done";
  const auto started = std::chrono::steady_clock::now();
  auto result = run_cli(shell(script), docker_handle(), started + 60s, CliOutput::Capture);
  const pid_t grandchild = read_pid(pid_file);
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(RunCli, CommandLeadsItsGroupAndInheritsOnlyStandardDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 3);
  // `ls` writes straight to the captured output: a pipeline would have the
  // shell hold the pipe it made while `ls` lists the shell's descriptors.
  auto result = run_cli(shell("echo $$ $(ps -o pgid= -p $$); ls /proc/$$/fd"), docker_handle(), std::nullopt,
                        CliOutput::Capture);
  ::close(stray);
  ASSERT_TRUE(result) << result.error().message();
  std::istringstream words(*result);
  std::string pid, group;
  words >> pid >> group;
  EXPECT_EQ(pid, group);
  std::string fds;
  for (std::string fd; words >> fd;) fds += fd + " ";
  EXPECT_EQ(fds, "0 1 2 ");
}

/// Runs `body` with this process's standard output and error sent to files,
/// and gives back what each received.
template <class Body>
std::pair<std::string, std::string> with_standard_streams_captured(const std::filesystem::path& dir, Body body) {
  const auto out_path = dir / "stdout";
  const auto err_path = dir / "stderr";
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return {read_file(out_path), read_file(err_path)};
}

TEST(RunCli, PassthroughWritesEverythingToStandardErrorOnly) {
  for (CliOutput mode : {CliOutput::Passthrough, CliOutput::PassthroughKeepingReason}) {
    SCOPED_TRACE(static_cast<int>(mode));
    testing_support::ScratchDirectory scratch;
    Result<std::string> result = std::string("unset");
    auto [out, err] = with_standard_streams_captured(std::filesystem::path(scratch.path()), [&] {
      result = run_cli(shell("echo to-stdout; echo to-stderr >&2; echo again"), docker_handle(), std::nullopt, mode);
    });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "to-stdout\nto-stderr\nagain\n");
  }
}

// A pull's or a build's reason goes into its failure's text, which the
// server prints: standard error gets it there alone, and everything else as
// the command wrote it.
TEST(RunCli, AKeptReasonIsPassedOnOnlyWhenNoFailureTellsIt) {
  const std::string zeros(2000, '0');
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string failure;
    std::string passed_on;
  };
  const Case cases[] = {
      {"failure", "echo Step 1/2; echo ' ---> x' >&2; printf 'returned a non-zero code: 3\\n\\n' >&2; exit 3", false,
       "Docker command failed with exit status: 3: returned a non-zero code: 3", "Step 1/2\n ---> x\n"},
      {"success", "echo Step 1/2; echo ' ---> x' >&2; printf 'done\\n\\n' >&2", true, "",
       "Step 1/2\n ---> x\ndone\n\n"},
      // The front of a long last line goes on; its last KiB is the reason.
      {"a long reason", "printf '%s\\n' " + zeros + "; exit 1", false,
       "Docker command failed with exit status: 1: \u2026" + zeros.substr(0, 1023), zeros.substr(0, 977)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDirectory scratch;
    Result<std::string> result = std::string("unset");
    auto [out, err] = with_standard_streams_captured(std::filesystem::path(scratch.path()), [&] {
      result = run_cli(shell(c.script), docker_handle(), std::nullopt, CliOutput::PassthroughKeepingReason);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.passed_on);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST(RunCli, AReasonHeldWhenTheCommandIsCancelledIsPassedOn) {
  testing_support::ScratchDirectory scratch;
  const auto marker = std::filesystem::path(scratch.path()) / "written";
  auto handle = docker_handle();
  // Cancelled once the command wrote its last line (a fixed pause could end
  // before a busy machine ran the script at all).
  std::thread canceller([copy = handle, marker] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(marker)) {
      std::this_thread::sleep_for(10ms);
    }
    cancel(copy);
  });
  Result<std::string> result = std::string("unset");
  auto [out, err] = with_standard_streams_captured(std::filesystem::path(scratch.path()), [&] {
    result = run_cli(shell("echo pulling; echo 'still pulling' >&2; touch '" + marker.string() + "'; exec sleep 300"),
                     handle, std::chrono::steady_clock::now() + 60s, CliOutput::PassthroughKeepingReason);
  });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Docker setup cancelled");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "pulling\nstill pulling\n");
}

// A write into a pipe whose reader is gone must fail, not kill the test (the
// program ignores SIGPIPE from its start).
class RunCliSetupInput : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(RunCliSetupInput, InputReachesTheCommandAndItsOutputIsNotPartOfAFailure) {
  struct Case {
    const char* name;
    const char* script;
    CliOutput output;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"answer", "head -c 5", CliOutput::Capture, true, "hello"},
      {"answer, stderr inherited", "head -c 5", CliOutput::CaptureStdout, true, "hello"},
      // Standard error is inherited with setup input, and the output is the
      // answer, never the diagnostics.
      {"failure", "head -c 5; echo oops >&2; exit 3", CliOutput::Capture, false,
       "Docker command failed with exit status: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_cli(shell(c.script), docker_handle(), std::chrono::steady_clock::now() + 30s, c.output,
                          SetupInput{"hello, and more", 1s});
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

TEST_F(RunCliSetupInput, CancellationEndsTheInputAndLeavesTheGraceBeforeTheKill) {
  testing_support::ScratchDirectory scratch;
  const std::filesystem::path dir(scratch.path());
  struct Case {
    const char* name;
    std::string script;
    bool ends_by_itself;
  };
  // The first lives as long as its input, then notes that it ended by
  // itself; the second ignores the end of its input and must be killed.
  const Case cases[] = {
      {"ends with its input",
       "cat > '" + (dir / "input").string() + "'; echo ended > '" + (dir / "ended").string() + "'", true},
      {"outlives its input", "echo $$ > '" + (dir / "pid").string() + "'; cat > /dev/null; sleep 300", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = docker_handle();
    std::thread canceller([copy = handle] {
      std::this_thread::sleep_for(300ms);
      cancel(copy);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = run_cli(shell(c.script), handle, started + 60s, CliOutput::Capture, SetupInput{"request bytes", 2s});
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Docker setup cancelled");
    if (c.ends_by_itself) {
      EXPECT_EQ(read_file(dir / "input"), "request bytes") << "the command did not get its whole input";
      EXPECT_EQ(read_file(dir / "ended"), "ended\n") << "the command was killed within its grace";
      EXPECT_LT(took, 2s) << "the run waited out the grace although the command had ended";
    } else {
      EXPECT_GE(took, 2s) << "the command was killed before its grace was over";
      EXPECT_LT(took, 30s);
      EXPECT_TRUE(ended_within_deadline(read_pid(dir / "pid")));
    }
  }
}

TEST_F(RunCliSetupInput, CommandThatNeverReadsItsInputIsBoundByTheDeadline) {
  testing_support::ScratchDirectory scratch;
  const auto pid_file = std::filesystem::path(scratch.path()) / "pid";
  // More than a pipe holds, so the write itself waits for the deadline.
  const std::string input(4 * 1048576, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto result = run_cli(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 300"), docker_handle(),
                        started + 500ms, CliOutput::Capture, SetupInput{input, 200ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "target operation deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(ended_within_deadline(read_pid(pid_file)));
}

TEST_F(RunCliSetupInput, PreCancelledHandleWritesNothing) {
  testing_support::ScratchDirectory scratch;
  const auto marker = std::filesystem::path(scratch.path()) / "started";
  auto handle = docker_handle();
  cancel(handle);
  auto result = run_cli(shell("cat > '" + marker.string() + "'"), handle, std::nullopt, CliOutput::Capture,
                        SetupInput{"bytes", 1s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Docker setup cancelled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tarvick::process
