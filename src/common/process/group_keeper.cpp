#include "common/process/group_keeper.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvick::process {

namespace {

/// The keeper's whole life, in a child forked from a threaded process:
/// system calls only. Every signal is already blocked.
[[noreturn]] void keep_group(int owner_fd, pid_t group, int descriptor_limit) {
  // Joining fails only if the group is gone already; the kill below is then
  // harmless.
  setpgid(0, group);
  // Standard input becomes the owner's pipe and nothing else stays open: a
  // copy of a pipe end here would keep the worker or the host from seeing its
  // end of file.
  if (owner_fd != 0) dup2(owner_fd, 0);
  if (syscall(SYS_close_range, 1u, ~0u, 0u) != 0) {
    for (int fd = 1; fd < descriptor_limit; ++fd) close(fd);
  }
  char byte = 0;
  ssize_t n;
  do {
    n = read(0, &byte, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
  kill(-group, SIGKILL);
  _exit(0);
}

int descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

IoResult<GroupKeeper> GroupKeeper::start(pid_t group) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  const int limit = descriptor_limit();
  // Blocked before the fork, so that no handler of this process ever runs in
  // the keeper and signals sent to the group stay pending there.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) keep_group(pipe->read_end.get(), group, limit);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(IoError::from_os(saved));
  return GroupKeeper(pid, std::move(pipe->write_end));
}

GroupKeeper::~GroupKeeper() {
  if (pid_ <= 0) return;
  owner_end_.reset();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tarvick::process
