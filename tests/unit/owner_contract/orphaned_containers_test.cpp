#include "owner_contract/orphaned_containers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <string>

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

TEST(OwnerIsGone, OnlyAVisibleOwnerThatNoLongerRunsIsGone) {
  // The processes that run, by PID: their start times.
  const std::map<pid_t, std::string> running = {{100, "5000"}, {200, "9"}};
  ProcessView view;
  view.signal_probe = [&](pid_t pid) { return running.contains(pid) ? 0 : ESRCH; };
  view.entry_of = [&](pid_t pid) -> std::optional<ProcEntry> {
    auto found = running.find(pid);
    if (found == running.end()) return std::nullopt;
    return ProcEntry{found->second};
  };
  struct Case {
    const char* name;
    std::string label;
    bool gone;
  };
  const Case cases[] = {
      {"owner runs", "b007-1d/pid:[4026531836]/100/5000", false},
      {"another server's owner runs", "b007-1d/pid:[4026531836]/200/9", false},
      {"no process has the PID", "b007-1d/pid:[4026531836]/300/5000", true},
      {"the PID belongs to a later process", "b007-1d/pid:[4026531836]/100/4999", true},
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

}  // namespace
}  // namespace tarvick::owner_contract
