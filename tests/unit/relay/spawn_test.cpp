// Starting programs: what the child inherits, and how a start that fails is
// told from a program that ran.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <csignal>
#include <string>

#include "common/process/command.hpp"
#include "process_descriptors/close_inherited.hpp"

namespace tarvick::process {
namespace {

// Reads until end of file, so it returns only once every copy of the write end is closed,
// including those held by the child's own children.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Waits for the child and reaps it, so each pid may be passed here only once.
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

/// A file without execute permission.
std::string not_executable() {
  // The static is set up by the first call, so the file is written once per test process.
  static const std::string path = [] {
    std::string p = testing::TempDir() + "tarvick-not-executable";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    // Sets the mode explicitly, whatever the umask or a file left by an earlier run would give.
    chmod(p.c_str(), 0644);
    return p;
  }();
  return path;
}

// A failed exec must reach the parent as an error with its errno text, not as a child that started
// and then exited. The second case has no slash, so it goes through the search of PATH.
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

TEST(Spawn, PipesArgumentsAndEnvironment) {
  Command command("sh");
  // One line of output checks stdin, a set variable and a removed one. `${GONE-unset}` gives
  // `unset` only if the variable does not exist; an empty one would print nothing.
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
  // An ignored signal and a blocked signal both carry over through fork and exec. The parent sets
  // up both, so the child passes only if the spawn resets them.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  Command command("sh");
  command.arg("-c").arg("grep -E '^Sig(Ign|Blk)' /proc/self/status");
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  // The parent unblocks the signal before the first assertion that could leave the test early.
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  std::string status = read_all(child->stdout_pipe.get());
  wait_status(child->pid);
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    auto at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long mask = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
    // Signal n is bit n - 1 in these hexadecimal masks: SIGPIPE is 13 on Linux, so the bit is 1 <<
    // 12, or 0x1000.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << field;
  }
}

TEST(CloseInherited, OnlyStandardDescriptorsSurvive) {
  // Both the fast path and the /proc walk, each in a child of its own.
  for (PreExecHook hook : {process_descriptors::close_inherited_pre_exec, process_descriptors::close_inherited}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Neither pipe nor dup2 marks its descriptors close-on-exec, so these would reach the program
    // if the hook did not close them. Number 7 leaves a gap after the low numbers, which the hook
    // must get past.
    ASSERT_GE(dup2(fds[0], 7), 0);
    Command command("sh");
    command.arg("-c").arg("ls /proc/self/fd");  // ls lists its own fds: 0 1 2 and the directory it reads
    command.stdout_mode = Stdio::Pipe;
    command.pre_exec.push_back(hook);
    auto child = spawn(command);
    close(7);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(child);
    std::string listed = read_all(child->stdout_pipe.get());
    wait_status(child->pid);
    // The 3 is the directory that `ls` opens itself. A leaked descriptor would add a line or push
    // that number up.
    EXPECT_EQ(listed, "0\n1\n2\n3\n");
  }
}

TEST(CloseInherited, LeavesMarkedDescriptorsAlone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The call runs in a fork because it would otherwise act on the test process's own descriptors.
  pid_t child = fork();
  if (child == 0) {
    int before = fcntl(fds[0], F_GETFD);
    int rc = process_descriptors::close_inherited();
    // F_GETFD gives -1 for a closed descriptor, so an unchanged answer shows that it is still open
    // and still marked. `_exit` skips the exit handlers and buffers copied from the parent.
    _exit(rc == 0 && fcntl(fds[0], F_GETFD) == before ? 0 : 1);
  }
  EXPECT_EQ(WEXITSTATUS(wait_status(child)), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tarvick::process
