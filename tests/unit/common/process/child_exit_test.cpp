/*
 * Forks children that stay alive until the test lets them go, and checks that an observer reports
 * an exit while leaving the zombie to be reaped. The usual order is to fork, start the observer,
 * look while the child runs, open the gate, wait, and only then call waitpid, since reaping
 * earlier would free the pid under observation. The launcher tests instead hand a pid to
 * start_worker_observer, which reaps within a time limit and returns the wait status, or nothing
 * if the limit passes.
 */
#include "common/process/child_exit.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace tarvick::process {
namespace {

using namespace std::chrono_literals;

// A child that blocks reading a pipe and exits with `code` once the pipe is
// closed: the test decides when it ends.
struct GatedChild {
  pid_t pid = -1;
  UniqueFd gate;

  static GatedChild start(int code) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe);
    GatedChild child;
    child.pid = fork();
    if (child.pid == 0) {
      // The child must drop its own copy of the write end, or its read below would never see the
      // end of the pipe.
      close(pipe->write_end.get());
      char byte;
      while (read(pipe->read_end.get(), &byte, 1) > 0) {
      }
      // _exit skips the exit handlers and stdio buffers copied from the test process, so no test
      // output is flushed twice.
      _exit(code);
    }
    child.gate = std::move(pipe->write_end);
    return child;
  }

  void open_gate() { gate.reset(); }
};

int reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ChildExitObserver, RefusesPidsBelowOne) {
  // To waitpid and kill, zero and negative values name process groups or many processes, not a
  // single child.
  for (pid_t pid : {0, -1, -4242}) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    auto observer = start_observer(pid, ExitNotice::wake_descriptor(std::move(pipe->write_end)));
    ASSERT_FALSE(observer);
    EXPECT_EQ(observer.error().message(), "child process ID is invalid");
    // The dropped notice closed its descriptor without anything posted.
    char byte;
    EXPECT_EQ(read(pipe->read_end.get(), &byte, 1), 0);
  }
}

TEST(ChildExitObserver, ReportsTheExitWithoutReaping) {
  auto child = GatedChild::start(7);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer);

  // A zero timeout only looks. Success holding false means still running, which is distinct from
  // an error.
  auto running = observer->wait_result(0ns);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  running = observer->wait_result(20ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  child.open_gate();
  for (int look = 0; look < 3; ++look) {
    auto exited = observer->wait_result(10s);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(*exited);
  }
  // Still the owner's to reap, with its status intact.
  const int status = reap(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ChildExitObserver, ConsumesStopAndContinueAndReportsOneExit) {
  auto child = GatedChild::start(3);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer);
  // Each stop and continue is a child state change that is not an exit. The 50 ms wait after them
  // must still time out with false.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
  }
  auto running = observer->wait_result(50ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  child.open_gate();
  auto exited = observer->wait_result(10s);
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_TRUE(*exited);
  const int status = reap(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ChildExitObserver, WakeDescriptorHangsUpOnlyAfterTheOutcomeIsReady) {
  auto child = GatedChild::start(0);
  auto wake = make_pipe();
  ASSERT_TRUE(wake);
  auto observer = start_observer(child.pid, ExitNotice::wake_descriptor(std::move(wake->write_end)));
  ASSERT_TRUE(observer);

  pollfd watch{wake->read_end.get(), POLLIN, 0};
  EXPECT_EQ(poll(&watch, 1, 0), 0);
  child.open_gate();
  ASSERT_EQ(poll(&watch, 1, 10000), 1);
  EXPECT_TRUE(watch.revents & POLLHUP);
  // With no time to wait, this passes only if the outcome was stored before the descriptor was
  // closed.
  auto exited = observer->wait_result(0ns);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  reap(child.pid);
}

TEST(ChildExitObserver, PostedNoticeFollowsTheOutcome) {
  auto child = GatedChild::start(0);
  std::atomic<bool> posted = false;
  auto observer = start_observer(child.pid, ExitNotice::post([&] { posted = true; }));
  ASSERT_TRUE(observer);
  EXPECT_FALSE(posted);
  child.open_gate();
  auto exited = observer->wait_result(10s);
  ASSERT_TRUE(exited);
  reap(child.pid);
  // The wait may return before the callback has run, so the flag gets up to 1000 sleeps of 1 ms to
  // turn true.
  for (int i = 0; i < 1000 && !posted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(posted);
}

TEST(ChildExitObserver, AFailureIsRepeatedToEveryLaterCall) {
  // Not our child: waitid refuses it.
  auto observer = start_observer(1, ExitNotice{});
  // Pid 1 passes the range check, so starting succeeds and the failure shows up only in
  // wait_result.
  ASSERT_TRUE(observer);
  const std::string expected = "failed to observe child process 1 exit: No child processes (os error 10)";
  for (int look = 0; look < 3; ++look) {
    auto result = observer->wait_result(10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), expected);
  }
}

TEST(ChildExitObserver, HugeTimeoutsDoNotOverflow) {
  auto child = GatedChild::start(0);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer);
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    child.open_gate();
  });
  // Adding this maximum to the current time would overflow a 64-bit count, and a wrapped deadline
  // would already have passed. The 20 ms delay in the opener gives the wait time to block first.
  auto exited = observer->wait_result(std::chrono::nanoseconds::max());
  // Joined before the assertion, because a fatal one returns at once and destroying a joinable
  // thread ends the process.
  opener.join();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
  reap(child.pid);
}

TEST(WorkerLauncherRetirement, ReapsALauncherThatExits) {
  auto child = GatedChild::start(5);
  LauncherProcess launcher{child.pid, {}, {}};
  child.open_gate();
  std::vector<std::string> failures;
  auto status = start_worker_observer(launcher, 10s, failures);
  ASSERT_TRUE(status);
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 5);
  // Reaped: nothing is left to wait for.
  EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), -1);
  // A running child would have given 0 and a zombie its pid; ECHILD shows that the launcher was
  // already collected.
  EXPECT_EQ(errno, ECHILD);
}

TEST(WorkerLauncherRetirement, LeavesALauncherThatOutlivesTheWaitUnreaped) {
  auto child = GatedChild::start(0);
  LauncherProcess launcher{child.pid, {}, {}};
  std::vector<std::string> failures;
  const auto started = std::chrono::steady_clock::now();
  auto status = start_worker_observer(launcher, 100ms, failures);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(status);
  EXPECT_TRUE(failures.empty());
  // Signal 0 only tests that the pid exists, which a zombie would also pass; the reap below proves
  // the status was left.
  EXPECT_EQ(kill(child.pid, 0), 0);
  child.open_gate();
  reap(child.pid);
}

TEST(WorkerLauncherRetirement, AnInvalidPidIsReportedAndPolledUntilTheDeadline) {
  LauncherProcess launcher{0, {}, {}};
  std::vector<std::string> failures;
  const auto started = std::chrono::steady_clock::now();
  auto status = start_worker_observer(launcher, 60ms, failures);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_FALSE(status);
  // The refusal is recorded once and does not cut the wait short: the full 60 ms pass and no
  // status comes back.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "child process ID is invalid");
}

TEST(WorkerLauncherRetirement, AStatusReapedEarlierIsTheResult) {
  auto child = GatedChild::start(9);
  child.open_gate();
  const int status = reap(child.pid);
  // The pid no longer names a child here, so the result can come only from the status stored in
  // the third field.
  LauncherProcess launcher{child.pid, {}, status};
  std::vector<std::string> failures;
  auto result = start_worker_observer(launcher, 1s, failures);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, status);
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace tarvick::process
