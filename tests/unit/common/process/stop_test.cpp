// Stopping a child: the grace, the kill of its group or of it alone, and the
// reap.

#include "common/process/stop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.hpp"

namespace tarvick::process {
namespace {

using namespace std::chrono_literals;

/// What the child does once forked.
enum class Behaviour { ExitsAtOnce, WaitsForever };

struct Child {
  pid_t pid = -1;
  /// Readable at its end once every process of the child's group that held
  /// it is gone.
  UniqueFd holders;
};

/// Forks a child (leading its own process group when `own_group`) that also
/// leaves a grandchild waiting forever in that group when `leaves_grandchild`.
Child start_child(Behaviour behaviour, bool own_group, bool leaves_grandchild) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (own_group) ::setpgid(0, 0);
    if (leaves_grandchild && ::fork() == 0) {
      for (;;) ::pause();
    }
    pipe->write_end.reset();
    if (behaviour == Behaviour::ExitsAtOnce) ::_exit(3);
    for (;;) ::pause();
  }
  if (own_group) ::setpgid(child.pid, child.pid);
  child.holders = std::move(pipe->read_end);
  return child;
}

/// True once every holder of the pipe's write end has gone, within 10 s.
bool holders_gone(const Child& child) {
  pollfd entry{child.holders.get(), POLLIN, 0};
  if (::poll(&entry, 1, 10000) != 1) return false;
  char byte;
  return ::read(child.holders.get(), &byte, 1) == 0;
}

struct StopCase {
  std::string name;
  Behaviour behaviour;
  bool own_group;
  StopSteps steps;
  /// What the reaped status shows: the exit code, or else the signal.
  int exit_code;
  int signal;
  bool killed;
};

class StopChild : public testing::TestWithParam<StopCase> {};

TEST_P(StopChild, EndsAndReapsTheChild) {
  const StopCase& c = GetParam();
  Child child = start_child(c.behaviour, c.own_group, false);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer) << observer.error().message();

  auto stopped = stop_child(child.pid, *observer, c.steps);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->killed, c.killed);
  ASSERT_TRUE(stopped->wait_status);
  const int status = *stopped->wait_status;
  if (c.signal == 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
  // Reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StopChild,
    testing::Values(
        StopCase{"EndsWithinTheGrace", Behaviour::ExitsAtOnce, true, {.grace = 10s}, 3, 0, false},
        StopCase{"AskedToEnd", Behaviour::WaitsForever, true, {.ask_signal = SIGTERM, .grace = 10s}, 0, SIGTERM, false},
        StopCase{"KilledAfterTheGrace",
                 Behaviour::WaitsForever,
                 true,
                 {.grace = 20ms, .kill_scope = KillScope::Group, .kill_wait = 10s},
                 0,
                 SIGKILL,
                 true},
        StopCase{"KilledAloneWhenSharingTheGroup",
                 Behaviour::WaitsForever,
                 false,
                 {.grace = 0ns, .kill_scope = KillScope::Child, .kill_wait = 10s},
                 0,
                 SIGKILL,
                 true},
        StopCase{"GroupKillFallsBackToTheChildThatLeadsNone",
                 Behaviour::WaitsForever,
                 false,
                 {.grace = 0ns, .kill_scope = KillScope::Group, .kill_wait = 10s},
                 0,
                 SIGKILL,
                 true},
        StopCase{"KillWaitWithoutBound",
                 Behaviour::WaitsForever,
                 true,
                 {.grace = 0ns, .kill_scope = KillScope::Group, .kill_wait = std::chrono::nanoseconds::max()},
                 0,
                 SIGKILL,
                 true}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(StopChild, KillsWhatTheChildLeftInItsGroupBeforeTheReapWhenAsked) {
  Child child = start_child(Behaviour::ExitsAtOnce, true, true);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer) << observer.error().message();
  auto stopped = stop_child(child.pid, *observer, {.grace = 10s, .kill_group_before_reap = true});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->killed);
  ASSERT_TRUE(stopped->wait_status);
  EXPECT_EQ(WEXITSTATUS(*stopped->wait_status), 3);
  EXPECT_TRUE(holders_gone(child));
}

TEST(StopChild, LeavesTheGroupAloneWhenTheChildEndedByItself) {
  Child child = start_child(Behaviour::ExitsAtOnce, true, true);
  auto observer = start_observer(child.pid, ExitNotice{});
  ASSERT_TRUE(observer) << observer.error().message();
  // The leader stays unreaped until the grandchild was checked, so the group
  // id cannot be reused in between.
  auto exited = observer->wait_result(10s);
  ASSERT_TRUE(exited && *exited);
  pollfd entry{child.holders.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the grandchild should still hold the pipe";

  auto stopped = stop_child(child.pid, *observer, {.grace = 10s});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->killed);
  ASSERT_TRUE(stopped->wait_status);
  EXPECT_EQ(WEXITSTATUS(*stopped->wait_status), 3);
  EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the grandchild should have been left running";
  // The group outlives its reaped leader while the grandchild runs.
  ASSERT_EQ(::kill(-child.pid, SIGKILL), 0);
  EXPECT_TRUE(holders_gone(child));
}

}  // namespace
}  // namespace tarvick::process
