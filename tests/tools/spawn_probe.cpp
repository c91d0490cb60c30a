// Shows which descriptors a program started through the spawning layer
// inherits. With no argument: opens a pipe at descriptor 7 (inheritable),
// starts itself with the close-inherited pre-exec step, and passes on the
// child's output. As "child": prints its open descriptors, one line.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/process/close_inherited.hpp"
#include "common/process/command.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "child") {
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) std::printf("%d ", fd);
    }
    std::printf("\n");
    return 0;
  }
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[0], 7) < 0) return 2;
  tarvick::process::Command command("/proc/self/exe");
  command.arg("child");
  command.pre_exec.push_back(tarvick::process::close_inherited_pre_exec);
  auto child = tarvick::process::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
