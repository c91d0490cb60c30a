// One runtime run by the launcher, with the launcher's standard streams
// replaced by pipes: each case runs in a forked child whose standard input
// and output this test holds, so that the frames it writes can be read back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/retirement_report.hpp"
#include "launcher/runtime_spawn.hpp"
#include "pipe_fixture.hpp"
#include "sandbox/git_protection/server_memory.hpp"
#include "scratch_directory.hpp"
#include "target_kind/kinds.hpp"
#include "typed_frames.hpp"

namespace tarvick::launcher {
namespace {

using std::chrono::steady_clock;

using Frame = testing_support::TypedFrame;

struct LauncherRun {
  std::vector<Frame> frames;
  std::string output;  // the data frames' payloads joined
  std::string result;  // "ok" or the error text
  bool confirmed = true;
  bool frames_intact = true;  // every frame complete and no data frame above 64 KiB
};

std::vector<Frame> parse_frames(const std::string& bytes, bool& intact) {
  testing_support::TypedFrames split = testing_support::split_typed_frames(bytes);
  for (const Frame& frame : split.frames) {
    if (frame.type == 2 && frame.payload.size() > 65536) intact = false;
  }
  if (split.end != bytes.size()) intact = false;
  return std::move(split.frames);
}

/// When the test closes the launcher's standard input (the server going away).
enum class CloseInput { Never, AtOnce, AfterFirstOutput };

/// A server that lags behind the launcher's output: its standard output is
/// a pipe of `capacity` bytes that the test reads only once the body wrote
/// a byte to the pipe whose read end is `release`, and `pause` after that.
struct LaggingReader {
  int capacity = 0;
  int release = -1;
  std::chrono::milliseconds pause{0};
};

/// Runs `body` in a child whose standard input gets `input` and is closed as
/// `close` says (else held open until the child ended), and collects its
/// standard output and the outcome it reports. The body is given the
/// launcher's `confirmed` flag and the record of a frame cut on standard
/// output. `later_input` is written once the first output arrived.
LauncherRun run_launcher(const std::function<Result<void>(bool&, launch_protocol::UnfinishedFrame&)>& body,
                         const std::string& input = "", CloseInput close = CloseInput::Never,
                         const std::string& later_input = "", LaggingReader lagging = {}) {
  int in[2], out[2], report[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  if (lagging.capacity > 0) {
    EXPECT_EQ(::fcntl(out[1], F_SETPIPE_SZ, lagging.capacity), lagging.capacity);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // As the program does: a write to a closed pipe fails with EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    ::close(report[0]);
    bool confirmed = true;
    launch_protocol::UnfinishedFrame unfinished;
    Result<void> run = body(confirmed, unfinished);
    const std::string text = std::string(confirmed ? "1" : "0") + (run ? "ok" : run.error().message());
    (void)::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(report[1]);
  if (!input.empty()) EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  bool input_open = true;
  bool wrote_later = false;
  if (close == CloseInput::AtOnce) {
    ::close(in[1]);
    input_open = false;
  }

  LauncherRun run;
  std::string bytes;
  if (lagging.release >= 0) {
    pollfd released{lagging.release, POLLIN, 0};
    EXPECT_EQ(::poll(&released, 1, 30000), 1) << "the launcher child did not release its output within 30 s";
    std::this_thread::sleep_for(lagging.pause);
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    pollfd entry{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "the launcher's output did not end within 30 s";
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (!later_input.empty() && input_open && !wrote_later) {
      wrote_later = true;
      EXPECT_EQ(::write(in[1], later_input.data(), later_input.size()), static_cast<ssize_t>(later_input.size()));
    }
    if (close == CloseInput::AfterFirstOutput && input_open) {
      ::close(in[1]);
      input_open = false;
    }
  }
  std::string text;
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (input_open) ::close(in[1]);
  ::close(out[0]);
  ::close(report[0]);
  if (text.empty()) {
    ADD_FAILURE() << "the launcher child reported nothing";
    return run;
  }
  run.confirmed = text[0] == '1';
  run.result = text.substr(1);
  run.frames = parse_frames(bytes, run.frames_intact);
  for (const Frame& frame : run.frames) {
    if (frame.type == 2) run.output += frame.payload;
  }
  return run;
}

process::Command shell(std::string script) {
  process::Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

bool process_gone(pid_t pid) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;  // ended, waiting for init
    // A killed process disappears as soon as init reaps it; look again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SpawnRuntime, OutputAboveOneFrameArrivesInOrderInSeveralFrames) {
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  LauncherRun run = run_launcher([](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(shell("seq 1 40000"), true, false, std::nullopt, confirmed, unfinished, "SSH");
  });
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(run.confirmed);
  EXPECT_TRUE(run.frames_intact);
  EXPECT_GT(run.frames.size(), 3u);
  EXPECT_EQ(run.output, expected);
}

// The memory file a sandboxed runtime's runner is handed: the runtime
// alone inherits it, and what it holds when the runtime's output begins (or
// it ended without any) leaves as ledger frames ahead of that output. What
// the runtime writes to it later, once a cell could run, never leaves.
TEST(SpawnRuntime, TheRunnersLedgerLeavesAheadOfTheOutputAsItStoodThen) {
  struct Case {
    const char* name;
    const char* script;  // $L is the inherited ledger file
    std::string ledger;
    std::string output;
    std::string later_input = "";  // written once the launcher's output arrived
  };
  const std::string large(3 * 65536 + 5, 'x');
  for (const Case& c :
       {Case{"before_output", "printf written > $L; echo out; read go; printf later > $L", "written", "out\n", "go\n"},
        Case{"no_output", "printf written > $L", "written", ""}, Case{"left_as_handed", "echo out", "handed", "out\n"},
        Case{"over_several_frames", "head -c 196613 /dev/zero | tr '\\0' x > $L; echo out", large, "out\n"}}) {
    SCOPED_TRACE(c.name);
    LauncherRun run = run_launcher(
        [&](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
          auto file = sandbox::git_protection::ledger_file("handed");
          if (!file) return Result<void>(std::unexpected(file.error()));
          const std::string script = "L=/proc/self/fd/" + std::to_string(file->get()) + "; " + c.script;
          return spawn_runtime(shell(script), true, false, std::nullopt, confirmed, unfinished, "SSH",
                               std::move(*file));
        },
        "", CloseInput::Never, c.later_input);
    EXPECT_EQ(run.result, "ok");
    EXPECT_TRUE(run.frames_intact);
    EXPECT_EQ(run.output, c.output);
    std::string ledger;
    std::size_t ledger_frames = 0;
    bool ended = false;
    for (const Frame& frame : run.frames) {
      if (frame.type == 4) {
        EXPECT_FALSE(ended) << "a second ledger";
        EXPECT_LE(frame.payload.size(), 65536u);
        ++ledger_frames;
        if (frame.payload.empty()) ended = true;
        ledger += frame.payload;
      } else {
        EXPECT_TRUE(ended) << "output before the ledger ended";
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(ledger, c.ledger);
    EXPECT_EQ(ledger_frames, c.ledger.size() / 65536 + 2 - (c.ledger.size() % 65536 == 0 ? 1 : 0));
  }
  // Without a ledger, no ledger frame.
  LauncherRun plain = run_launcher([](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(shell("echo out"), true, false, std::nullopt, confirmed, unfinished, "SSH");
  });
  for (const Frame& frame : plain.frames) EXPECT_NE(frame.type, 4);
}

TEST(SpawnRuntime, InputReachesTheRuntimeUnchangedAndInOrder) {
  LauncherRun run = run_launcher(
      [](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
        return spawn_runtime(shell("head -n 2"), true, false, std::nullopt, confirmed, unfinished, "Docker");
      },
      "first line\nsecond\nthird\n");
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(run.confirmed);
  EXPECT_EQ(run.output, "first line\nsecond\n");
}

TEST(SpawnRuntime, TheServerClosingTheConnectionEndsTheRunAndTheRuntimesInput) {
  LauncherRun run = run_launcher(
      [](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
        return spawn_runtime(shell("echo started; exec cat"), true, false, std::nullopt, confirmed, unfinished,
                             "Docker");
      },
      "", CloseInput::AfterFirstOutput);
  EXPECT_EQ(run.result, "Docker connection closed");
  EXPECT_TRUE(run.confirmed);  // cat saw the end of its input and exited with 0
  EXPECT_EQ(run.output, "started\n");
}

TEST(SpawnRuntime, ARuntimeThatClosesItsInputKeepsRunning) {
  // The forwarder's next write meets a closed pipe (EPIPE): the run goes on
  // until the runtime's own exit.
  LauncherRun run = run_launcher(
      [](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
        return spawn_runtime(shell("read line; exec 0<&-; echo closed; sleep 0.3; echo after"), true, false,
                             std::nullopt, confirmed, unfinished, "Docker");
      },
      "first\n", CloseInput::Never, "more input\n");
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(run.confirmed);
  EXPECT_EQ(run.output, "closed\nafter\n");
}

struct ExitCase {
  std::string name;
  std::string script;
  bool forward;
  std::string result;
  bool confirmed;
};

class RuntimeExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RuntimeExit, ReportsTheRuntimesEnd) {
  const ExitCase& c = GetParam();
  LauncherRun run = run_launcher([&](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(shell(c.script), c.forward, false, std::nullopt, confirmed, unfinished, "SSH");
  });
  EXPECT_EQ(run.result, c.result);
  EXPECT_EQ(run.confirmed, c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(Table, RuntimeExit,
                         ::testing::Values(ExitCase{"status_3", "exit 3", true,
                                                    "remote launcher exited with exit status: 3", false},
                                           ExitCase{"killed", "kill -KILL $$", true,
                                                    "remote launcher exited with signal: 9 (SIGKILL)", false},
                                           ExitCase{"probe_prints", "printf x", false,
                                                    "unexpected stdout during remote sandbox preflight", true},
                                           ExitCase{"probe_silent", "exit 0", false, "ok", true}),
                         [](const auto& test) { return test.param.name; });

TEST(SpawnRuntime, AGrandchildHoldingTheOutputPipeNeitherKeepsTheLauncherNorOutlivesIt) {
  testing_support::ScratchDirectory scratch;
  const std::string pid_file = scratch.path() + "/grandchild";
  LauncherRun run = run_launcher([&](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(shell("echo hi; sleep 60 & echo $! > " + pid_file + "; exit 0"), true, false, std::nullopt,
                         confirmed, unfinished, "SSH");
  });
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(run.confirmed);
  EXPECT_EQ(run.output, "hi\n");
  std::ifstream file(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild) << "the runtime wrote no pid";
  EXPECT_TRUE(process_gone(grandchild)) << "the runtime's grandchild " << grandchild << " outlived the launcher";
}

TEST(SpawnRuntime, ARuntimeIgnoringSigtermIsKilledAndItsRetirementIsUnconfirmed) {
  testing_support::ScratchDirectory scratch;
  const std::string pid_file = scratch.path() + "/grandchild";
  const auto started = steady_clock::now();
  LauncherRun run = run_launcher(
      [&](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
        return spawn_runtime(shell("trap '' TERM; sleep 60 & echo $! > " + pid_file + "; echo ready; wait"), true, true,
                             std::nullopt, confirmed, unfinished, "Docker Sandbox");
      },
      "", CloseInput::AfterFirstOutput);
  EXPECT_GE(steady_clock::now() - started, kRetireGrace);
  EXPECT_EQ(run.result, "Docker Sandbox connection closed");
  EXPECT_FALSE(run.confirmed);
  std::ifstream file(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild) << "the runtime wrote no pid";
  EXPECT_TRUE(process_gone(grandchild)) << "the runtime's child " << grandchild << " outlived the launcher";
}

TEST(SpawnRuntime, AProbePastItsDeadlineIsStopped) {
  LauncherRun run = run_launcher([](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(shell("exec sleep 60"), false, true, steady_clock::now() + std::chrono::milliseconds(200),
                         confirmed, unfinished, "Docker");
  });
  EXPECT_EQ(run.result, "target operation deadline exceeded");
  EXPECT_FALSE(run.confirmed);  // ended by SIGTERM, not by its own exit with 0
}

// The server lags behind the output: the launcher's standard output, a 4 KiB
// pipe, is full when the runtime exits with status 3, so ending the run
// cancels the output framer inside its 65,536-byte data frame. The report
// written next completes that frame first and is then read whole: when the
// server catches up at once, and when it stays behind for three seconds more
// (the cut frame's end gets the kind's retirement wait, not the report's own
// second).
TEST(SpawnRuntime, RetirementReportNeverFollowsACutFrame) {
  for (std::chrono::milliseconds pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(3000)}) {
    SCOPED_TRACE("reader paused " + std::to_string(pause.count()) + " ms");
    testing_support::Pipe release;
    LauncherRun run = run_launcher(
        [&](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) -> Result<void> {
          Result<void> ran = spawn_runtime(shell("dd if=/dev/zero bs=65536 count=1 2>/dev/null; exit 3"), true, false,
                                           std::nullopt, confirmed, unfinished, "Docker");
          (void)::write(release.write_end.get(), "x", 1);
          if (pause == std::chrono::milliseconds(0)) {
            // The server catches up now: the report meets a reader.
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&room, 1, 30000) != 1) return fail("the test did not read the launcher's output within 30 s");
          }
          Result<void> reported = report_retirement(confirmed, ran, unfinished, target_kind::kDocker.retirement_wait);
          return reported ? ran : reported;
        },
        "", CloseInput::Never, "", LaggingReader{4096, release.read_end.get(), pause});
    EXPECT_EQ(run.result, "remote launcher exited with exit status: 3");
    EXPECT_FALSE(run.confirmed);
    EXPECT_TRUE(run.frames_intact) << "a frame is cut off, the report read as its payload";
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames.back().type, 3);
    EXPECT_EQ(run.frames.back().payload, R"({"confirmed":false,"error":"remote launcher exited with exit status: 3"})");
    EXPECT_FALSE(run.output.empty());
    EXPECT_LE(run.output.size(), 65536u);
    EXPECT_EQ(run.output, std::string(run.output.size(), '\0'));
  }
}

TEST(SpawnRuntime, ARuntimeThatCannotStartLeavesNothingBehind) {
  LauncherRun run = run_launcher([](bool& confirmed, launch_protocol::UnfinishedFrame& unfinished) {
    return spawn_runtime(process::Command("/nonexistent/runtime"), true, false, std::nullopt, confirmed, unfinished,
                         "SSH");
  });
  EXPECT_EQ(run.result, "cannot launch remote runtime: No such file or directory (os error 2)");
  EXPECT_TRUE(run.confirmed);
  EXPECT_TRUE(run.frames.empty());
}

}  // namespace
}  // namespace tarvick::launcher
