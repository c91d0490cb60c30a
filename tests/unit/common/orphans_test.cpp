#include "common/process/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "common/process/command.hpp"
#include "common/process/own_children.hpp"

namespace tarvick::process {
namespace {

/// Starts `body` in a grandchild that leaves its process group (a new
/// session) and whose parent exits at once, as a daemon does: once this
/// returns, the grandchild is an orphan handed to this process.
pid_t start_orphan(const std::function<void()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) _exit(90);
  pid_t middle = fork();
  if (middle < 0) _exit(91);
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      setsid();
      body();
      _exit(0);
    }
    (void)!write(pipe_fds[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  close(pipe_fds[1]);
  pid_t grandchild = -1;
  if (read(pipe_fds[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) _exit(92);
  close(pipe_fds[0]);
  // The middle process hands its child over while it exits, before it can
  // be reaped.
  if (waitpid(middle, nullptr, 0) != middle) _exit(93);
  return grandchild;
}

/// No bound on how many `end_foreign_children` ends.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

bool alive(pid_t pid) {
  siginfo_t info{};
  // A live child reports nothing without waiting; an ended one is a zombie.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool no_children_left() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

/// Waits (blocking, not polling) until the child `pid` has exited, leaving
/// it unreaped.
void wait_exited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) _exit(94);
}

struct Story {
  std::string name;
  /// Runs in a child process that is a subreaper; its exit code is 0 when
  /// it held, else the number of the check that failed.
  std::function<int()> run;
};

std::ostream& operator<<(std::ostream& out, const Story& story) { return out << story.name; }

const Story kStories[] = {
    {"an_orphan_that_left_the_group_is_ended",
     [] {
       pid_t orphan = start_orphan(wait_forever);
       if (!alive(orphan)) return 1;
       if (end_children({}) != 1) return 2;
       return no_children_left() ? 0 : 3;
     }},
    {"what_an_ended_orphan_started_is_ended_next",
     [] {
       // Each generation is handed over only when the one above it dies. The
       // youngest says when all three run.
       int ready[2];
       if (pipe(ready) != 0) return 1;
       start_orphan([&] {
         if (fork() == 0) {
           if (fork() == 0) {
             (void)!write(ready[1], "r", 1);
             wait_forever();
           }
           wait_forever();
         }
         wait_forever();
       });
       close(ready[1]);
       char byte;
       if (read(ready[0], &byte, 1) != 1) return 2;
       if (end_children({}) != 3) return 3;
       return no_children_left() ? 0 : 4;
     }},
    {"a_spared_child_is_left_alone",
     [] {
       pid_t spared = fork();
       if (spared == 0) wait_forever();
       start_orphan(wait_forever);
       const std::array<pid_t, 1> spare{spared};
       if (end_children(spare) != 1) return 1;
       if (!alive(spared)) return 2;
       if (end_children({}) != 1) return 3;
       return no_children_left() ? 0 : 4;
     }},
    {"only_orphans_that_ended_are_reaped_meanwhile",
     [] {
       int release[2];
       if (pipe(release) != 0) return 1;
       pid_t ending = start_orphan([&] {
         close(release[1]);
         char byte;
         while (read(release[0], &byte, 1) > 0) {
         }
       });
       close(release[0]);
       pid_t running = start_orphan([&] {
         close(release[1]);
         wait_forever();
       });
       pid_t spared = fork();
       if (spared == 0) _exit(0);
       close(release[1]);
       wait_exited(ending);
       wait_exited(spared);
       const std::array<pid_t, 1> spare{spared};
       if (reap_exited_children(spare) != 1) return 2;
       if (waitpid(ending, nullptr, WNOHANG) != -1 || errno != ECHILD) return 3;
       if (!alive(running)) return 4;
       siginfo_t info{};
       if (waitid(P_PID, static_cast<id_t>(spared), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != spared) {
         return 5;
       }
       if (end_children({}) != 2) return 6;
       return no_children_left() ? 0 : 7;
     }},
    {"foreign_children_are_ended_and_own_ones_left_to_their_owners",
     [] {
       // Children this process started itself: one running, one ended and
       // not yet reaped by its owner.
       Command sleeper("/bin/sleep");
       sleeper.arg("1000");
       IoResult<Child> running = spawn(sleeper);
       IoResult<Child> ended = spawn(Command("/bin/true"));
       if (!running || !ended) return 1;
       wait_exited(ended->pid);
       pid_t orphan = start_orphan(wait_forever);
       pid_t stopped = start_orphan([] {
         raise(SIGSTOP);
         wait_forever();
       });
       if (end_foreign_children(kAll, std::chrono::seconds(30)) != 2) return 2;
       if (alive(orphan) || alive(stopped)) return 3;
       if (!alive(running->pid)) return 4;
       if (waitpid(ended->pid, nullptr, WNOHANG) != ended->pid) return 5;
       kill(running->pid, SIGKILL);
       if (waitpid(running->pid, nullptr, 0) != running->pid) return 6;
       if (end_foreign_children(kAll, std::chrono::steady_clock::duration::zero()) != 0) return 7;
       return no_children_left() ? 0 : 8;
     }},
    {"what_a_foreign_child_leaves_is_ended_next",
     [] {
       int ready[2];
       if (pipe(ready) != 0) return 1;
       start_orphan([&] {
         if (fork() == 0) {
           (void)!write(ready[1], "r", 1);
           wait_forever();
         }
         wait_forever();
       });
       close(ready[1]);
       char byte;
       if (read(ready[0], &byte, 1) != 1) return 2;
       if (end_foreign_children(kAll, std::chrono::seconds(30)) != 2) return 3;
       return no_children_left() ? 0 : 4;
     }},
    {"a_chain_is_ended_link_by_link_up_to_the_bound",
     [] {
       // Only one link at a time is a child here: the next is handed over
       // as the one above it dies, so each round ends one. The last link
       // says when all of them run.
       constexpr std::size_t links = 300;
       constexpr std::size_t bound = 100;
       int ready[2];
       if (pipe(ready) != 0) return 1;
       start_orphan([&] {
         for (std::size_t link = 1; link < links; ++link) {
           if (fork() != 0) wait_forever();
         }
         (void)!write(ready[1], "r", 1);
         wait_forever();
       });
       close(ready[1]);
       char byte;
       if (read(ready[0], &byte, 1) != 1) return 2;
       // A round ends what it finds, so the bound can be passed by what its
       // last round found; the chain is not ended whole.
       const std::size_t first = end_foreign_children(bound, std::chrono::seconds(30));
       if (first < bound || first >= links) return 3;
       if (no_children_left()) return 4;
       if (first + end_foreign_children(kAll, std::chrono::seconds(30)) != links) return 5;
       return no_children_left() ? 0 : 6;
     }},
    {"nothing_to_end_is_no_failure",
     [] {
       if (end_children({}) != 0) return 1;
       if (reap_exited_children({}) != 0) return 2;
       return no_children_left() ? 0 : 3;
     }},
};

class OrphansTest : public ::testing::TestWithParam<Story> {};

TEST_P(OrphansTest, Holds) {
  // The story runs in a child of its own: becoming a subreaper lasts for the
  // process's life, and the test process must stay as it was.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (become_subreaper() != 0) _exit(100);
    _exit(GetParam().run());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

INSTANTIATE_TEST_SUITE_P(Stories, OrphansTest, ::testing::ValuesIn(kStories),
                         [](const ::testing::TestParamInfo<Story>& story) { return story.param.name; });

}  // namespace
}  // namespace tarvick::process
