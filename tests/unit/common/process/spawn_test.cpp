// Starting programs: what the child inherits, and how a start that fails is
// told from a program that ran.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>

#include <csignal>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/command.hpp"

namespace tarvick::process {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

/// A file without execute permission.
std::string not_executable() {
  static const std::string kPath = [] {
    std::string p = testing::TempDir() + "tarvick-not-executable";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    chmod(p.c_str(), 0644);
    return p;
  }();
  return kPath;
}

TEST(Spawn, ProgramThatCannotStartIsAnErrorNotAnExit) {
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"/nonexistent/program", "No such file or directory (os error 2)"},
      {"no-such-program-on-path-tarvick", "No such file or directory (os error 2)"},
      {not_executable(), "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    auto child = spawn(Command(c.program));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.message) << c.program;
  }
}

TEST(Spawn, APreExecStepThatFailsIsNamedAndAnOptionalOneDoesNotStopTheStart) {
  auto fails = [](int error) { return [error] { return error; }; };
  const PreExecHook ok("checking nothing", [] { return 0; });
  const PreExecHook busy_bound("joining the group", fails(EBUSY), PreExecHook::Need::Optional);
  struct Case {
    const char* name;
    std::vector<PreExecHook> steps;
    std::string failure;  // empty: the program runs
  } cases[] = {
      {"a named step",
       {ok, PreExecHook("setting oom_score_adj", fails(EACCES))},
       "setting oom_score_adj: Permission denied (os error 13)"},
      {"an unnamed step", {ok, fails(EBUSY)}, "Device or resource busy (os error 16)"},
      {"an optional step", {busy_bound, ok}, ""},
      // The step named is the one that failed, whatever was passed over.
      {"a step after an optional one",
       {busy_bound, PreExecHook("setting oom_score_adj", fails(EPERM))},
       "setting oom_score_adj: Operation not permitted (os error 1)"},
  };
  for (const Case& c : cases) {
    Command command("sh");
    command.arg("-c").arg("echo ran");
    command.stdout_mode = Stdio::Pipe;
    command.pre_exec = c.steps;
    auto child = spawn(command);
    if (!c.failure.empty()) {
      ASSERT_FALSE(child) << c.name;
      EXPECT_EQ(child.error().message(), c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    EXPECT_EQ(read_all(child->stdout_pipe.get()), "ran\n") << c.name;
    EXPECT_EQ(WEXITSTATUS(wait_status(child->pid)), 0) << c.name;
  }
}

TEST(Spawn, PipesArgumentsAndEnvironment) {
  Command command("sh");
  command.arg("-c").arg("read line; echo \"$line $GREETING ${GONE-unset}\"; echo err >&2");
  command.env("GREETING", "hello").env("GONE", "x").env_remove("GONE");
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(::write(child->stdin_pipe.get(), "hi\n", 3), 3);
  child->stdin_pipe.reset();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "hi hello unset\n");
  EXPECT_EQ(read_all(child->stderr_pipe.get()), "err\n");
  EXPECT_EQ(WEXITSTATUS(wait_status(child->pid)), 0);
}

TEST(Spawn, ChildStartsWithDefaultUnblockedSigpipe) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  Command command("sh");
  command.arg("-c").arg("grep -E '^Sig(Ign|Blk)' /proc/self/status");
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  std::string status = read_all(child->stdout_pipe.get());
  wait_status(child->pid);
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    auto at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long mask = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << field;
  }
}

/// Holds every free descriptor number up to 50 (each number the tests below
/// put a descriptor at) while it lives, and tells whether each still names
/// the file it was opened on.
class HeldNumbers {
 public:
  HeldNumbers() {
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd || fd.get() > 50) break;
      held_.push_back(std::move(fd));
    }
  }

  /// The held numbers that no longer name the file they were opened on.
  std::vector<int> taken() const {
    struct stat null_device {};
    std::vector<int> found;
    if (::stat("/dev/null", &null_device) != 0) return {-1};
    for (const UniqueFd& fd : held_) {
      struct stat status {};
      if (::fstat(fd.get(), &status) != 0 || status.st_rdev != null_device.st_rdev || !S_ISCHR(status.st_mode)) {
        found.push_back(fd.get());
      }
    }
    return found;
  }

 private:
  std::vector<UniqueFd> held_;
};

/// What `body` gives, run in a forked copy of this process, where it may put
/// descriptors at any numbers (dup2 closes what had the number). Done here,
/// that would close descriptors other parts of this process own: the child
/// registry keeps each started child's pidfd until the child is reaped, and
/// closes that number again later, whatever has it by then (another test's
/// cancellation pipe). Nothing else spawns meanwhile, so the copy finds the
/// registry's lock free.
std::string in_forked_copy(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Above every number the body uses.
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 100);
    const std::string text = body();
    (void)!::write(out, text.data(), text.size());
    _exit(0);
  }
  ::close(report[1]);
  std::string text = read_all(report[0]);
  ::close(report[0]);
  if (pid < 0) return "fork failed";
  wait_status(pid);
  return text;
}

TEST(CloseInherited, OnlyStandardDescriptorsSurvive) {
  HeldNumbers held;
  // Both the fast path and the /proc walk, each in a child of its own.
  for (PreExecHook hook : {process::close_inherited_pre_exec, process::close_inherited}) {
    const std::string listed = in_forked_copy([hook] {
      int fds[2];
      if (pipe(fds) != 0 || dup2(fds[0], 7) < 0) return std::string("no descriptor at 7");
      Command command("sh");
      command.arg("-c").arg("ls /proc/self/fd");  // ls lists its own fds: 0 1 2 and the directory it reads
      command.stdout_mode = Stdio::Pipe;
      command.pre_exec.push_back(hook);
      auto child = spawn(command);
      if (!child) return child.error().message();
      std::string text = read_all(child->stdout_pipe.get());
      wait_status(child->pid);
      return text;
    });
    EXPECT_EQ(listed, "0\n1\n2\n3\n");
  }
  EXPECT_EQ(held.taken(), std::vector<int>{}) << "descriptors of this process were replaced";
}

TEST(CloseInherited, KeptDescriptorsSurviveAndNothingElse) {
  HeldNumbers held;
  // Kept descriptors at the start, in the middle and out of order, by both
  // the fast path and the /proc walk.
  for (bool walk : {false, true}) {
    for (std::array<int, 2> keep : {std::array{3, 9}, std::array{40, 12}, std::array{5, 6}}) {
      const std::string listed = in_forked_copy([walk, keep] {
        int fds[2];
        if (pipe(fds) != 0) return std::string("pipe failed");
        for (int fd : {keep[0], keep[1], 7, 11, 50}) {
          if (dup2(fds[0], fd) < 0) return "no descriptor at " + std::to_string(fd);
        }
        Command command("sh");
        command.arg("-c").arg("for fd in 3 4 5 6 7 9 11 12 40 50; do [ -e /proc/self/fd/$fd ] && echo $fd; done");
        command.stdout_mode = Stdio::Pipe;
        if (walk) {
          command.pre_exec.push_back([keep] { return process::close_inherited_except(keep); });
        } else {
          command.pre_exec.push_back([keep] { return process::close_inherited_pre_exec_except(keep); });
        }
        auto child = spawn(command);
        if (!child) return child.error().message();
        std::string text = read_all(child->stdout_pipe.get());
        wait_status(child->pid);
        return text;
      });
      int low = std::min(keep[0], keep[1]), high = std::max(keep[0], keep[1]);
      EXPECT_EQ(listed, std::to_string(low) + "\n" + std::to_string(high) + "\n")
          << (walk ? "walk " : "close_range ") << keep[0] << "," << keep[1];
    }
  }
  EXPECT_EQ(held.taken(), std::vector<int>{}) << "descriptors of this process were replaced";
}

TEST(Spawn, ANewProcessGroupAndAParentDeathSignal) {
  // The child leads its own group; when the thread that started it ends, the
  // child gets the signal.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t middle = fork();
  if (middle == 0) {
    close(report[0]);
    Command command("sleep");
    command.arg("30");
    command.new_process_group = true;
    command.parent_death_signal = SIGKILL;
    auto child = spawn(command);
    pid_t pid = child ? child->pid : -1;
    pid_t group = child ? getpgid(pid) : -1;
    pid_t pair[2] = {pid, group};
    (void)!::write(report[1], pair, sizeof pair);
    _exit(0);  // the starting thread ends: the sleep must go
  }
  close(report[1]);
  pid_t pair[2] = {-1, -1};
  ASSERT_EQ(::read(report[0], pair, sizeof pair), static_cast<ssize_t>(sizeof pair));
  close(report[0]);
  wait_status(middle);
  ASSERT_GT(pair[0], 0);
  EXPECT_EQ(pair[1], pair[0]) << "the child leads a group of its own";
  // Orphaned, it is reparented and killed; wait for it to disappear.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pair[0]) + "/stat").c_str(), "r")) {
      char buffer[512] = {};
      (void)!std::fread(buffer, 1, sizeof buffer - 1, f);
      std::fclose(f);
      stat = buffer;
    }
    gone = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
  if (!gone) kill(pair[0], SIGKILL);
}

TEST(CloseInherited, LeavesMarkedDescriptorsAlone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    int before = fcntl(fds[0], F_GETFD);
    int rc = process::close_inherited();
    _exit(rc == 0 && fcntl(fds[0], F_GETFD) == before ? 0 : 1);
  }
  EXPECT_EQ(WEXITSTATUS(wait_status(child)), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tarvick::process
