#include "owner_contract/orphaned_containers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace tarvick::owner_contract {
namespace {

const OwnerProcess kSelf{"b007-1d", "pid:[4026531836]", 100, "5000"};

TEST(OwnerProcessLabel, ReadsBackWhatItWrites) {
  const std::string label = owner_process_label(kSelf);
  EXPECT_EQ(label, "b007-1d/pid:[4026531836]/100/5000");
  EXPECT_EQ(parse_owner_process_label(label), kSelf);
}

TEST(OwnerProcessLabel, OtherFormsAreNoIdentity) {
  for (const char* text :
       {"", "tarvick-0123", "b/ns/100", "b/ns/100/5000/x", "/ns/100/5000", "b//100/5000", "b/ns/-1/5000", "b/ns/0/5000",
        "b/ns/1x/5000", "b/ns/100/", "b/ns/100/50 0", "b/ns/99999999999999999999/5000"}) {
    EXPECT_EQ(parse_owner_process_label(text), std::nullopt) << text;
  }
}

TEST(OwnerIsGone, OnlyAnOwnerTheKernelSaysHasEndedIsGone) {
  // What the view shows of each PID: the signal probe's answer, and the
  // /proc entry where one can be read (hidepid hides other users'
  // processes; another user's may not be signalled: EPERM).
  struct Shown {
    int probe;
    std::optional<ProcEntry> entry;
  };
  const std::map<pid_t, Shown> shown = {
      {100, {0, ProcEntry{"5000"}}},   {110, {0, std::nullopt}},         {120, {EPERM, std::nullopt}},
      {130, {EPERM, ProcEntry{"77"}}}, {140, {0, ProcEntry{"9", true}}},
  };
  ProcessView view;
  view.signal_probe = [&](pid_t pid) { return shown.contains(pid) ? shown.at(pid).probe : ESRCH; };
  view.entry_of = [&](pid_t pid) { return shown.contains(pid) ? shown.at(pid).entry : std::nullopt; };
  struct Case {
    const char* name;
    std::string label;
    bool gone;
  };
  const Case cases[] = {
      {"owner runs", "b007-1d/pid:[4026531836]/100/5000", false},
      {"owner runs, hidden from /proc", "b007-1d/pid:[4026531836]/110/5000", false},
      {"another user's owner runs, hidden from /proc", "b007-1d/pid:[4026531836]/120/5000", false},
      {"another user's owner runs", "b007-1d/pid:[4026531836]/130/77", false},
      {"no process has the PID", "b007-1d/pid:[4026531836]/300/5000", true},
      {"the PID belongs to a later process", "b007-1d/pid:[4026531836]/100/4999", true},
      {"the PID belongs to another user's later process", "b007-1d/pid:[4026531836]/130/76", true},
      {"the PID is taken by a process hidden from /proc", "b007-1d/pid:[4026531836]/120/4999", false},
      {"owner ended, not yet reaped", "b007-1d/pid:[4026531836]/140/9", true},
      {"another boot of the machine, or another machine", "0ther/pid:[4026531836]/300/5000", false},
      {"another PID namespace", "b007-1d/pid:[4026532000]/300/5000", false},
      {"no identity", "", false},
      {"an identity of another form", "garbage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner_is_gone(c.label, kSelf, view), c.gone) << c.name;
  }
}

TEST(OwnerProcessIdentity, ThisProcessIsRunningAndAnEndedChildIsNot) {
  Result<OwnerProcess> self = this_owner_process();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, ::getpid());
  const ProcessView view = process_view("/proc");
  EXPECT_EQ(view.entry_of(::getpid()), (ProcEntry{self->start_time, false}));
  EXPECT_FALSE(owner_is_gone(owner_process_label(*self), *self, view));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Unreaped, the child is a zombie: ended, though its PID is still taken.
  OwnerProcess ended = *self;
  ended.pid = child;
  ended.start_time = "0";
  int status = 0;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) break;
    ASSERT_EQ(errno, EINTR);
  }
  const std::optional<ProcEntry> zombie = view.entry_of(child);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_TRUE(zombie->ended);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(view.entry_of(child), std::nullopt);
  EXPECT_TRUE(owner_is_gone(owner_process_label(ended), *self, view));
}

/// Writes all of `text` to `fd`, in a forked child where nothing may throw.
void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// A process of a new PID namespace that kept this namespace's procfs (as
// `unshare --pid` without a new /proc leaves it): /proc/1 there is this
// namespace's first process, not the one that its own PID 1 names.
TEST(OwnerProcessIdentity, AProcfsOfAnotherPidNamespaceNamesNoneOfItsProcesses) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Only the children of the caller are born in the new namespace.
    const int flags = ::geteuid() == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
    if (::unshare(flags) != 0) {
      write_line(report[1], fmt::format("unshare {}", std::strerror(errno)));
      ::_exit(0);
    }
    const pid_t inner = ::fork();
    if (inner == 0) {
      Result<OwnerProcess> self = this_owner_process();
      if (!self) {
        write_line(report[1], "identity " + self.error().message());
        ::_exit(0);
      }
      const bool gone = owner_is_gone(owner_process_label(*self), *self, process_view("/proc"));
      write_line(report[1], fmt::format("inner {} {} {}", self->pid, self->start_time, gone ? "gone" : "runs"));
      ::_exit(0);
    }
    if (inner < 0) ::_exit(1);
    // Ended but unreaped, the inner process still shows its start time here.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(inner), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const std::optional<ProcEntry> entry = process_view("/proc").entry_of(inner);
    write_line(report[1], fmt::format("outer {}", entry ? entry->start_time : "none"));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said.starts_with("unshare ")) GTEST_SKIP() << "no PID namespace can be made here: " << said;

  std::istringstream lines(said);
  std::string inner_word, verdict, outer_word, start_time, seen_start_time;
  pid_t inner_pid = 0;
  lines >> inner_word >> inner_pid >> start_time >> verdict >> outer_word >> seen_start_time;
  ASSERT_EQ(inner_word, "inner") << said;
  ASSERT_EQ(outer_word, "outer") << said;
  EXPECT_EQ(inner_pid, 1) << said;
  // The identity holds the process's own start time, and its own label is
  // not judged gone by what this namespace's /proc/1 shows.
  EXPECT_EQ(start_time, seen_start_time) << said;
  EXPECT_EQ(verdict, "runs") << said;
}

}  // namespace
}  // namespace tarvick::owner_contract
