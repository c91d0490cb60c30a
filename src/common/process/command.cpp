#include "common/process/command.hpp"

#include "common/process/own_children.hpp"
#include "common/strings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarvick::process {

namespace {

/// Everything the child needs, prepared before fork: the child may only make
/// system calls.
struct Prepared {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<std::string> argv_storage;
  std::vector<std::string> envp_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const Command& command) {
  Prepared p;
  if (command.program_fd >= 0) {
    // Executed through the descriptor; no path is tried.
  } else if (command.program.find('/') != std::string::npos) {
    p.candidates.push_back(command.program);
  } else if (!command.program.empty()) {
    const char* path = std::getenv("PATH");
    for (std::string_view dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
      p.candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + command.program);
    }
  }
  p.argv_storage.push_back(command.program);
  for (const std::string& a : command.args) p.argv_storage.push_back(a);
  if (!command.clear_environment) {
    for (char** e = environ; e && *e; ++e) p.envp_storage.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env_changes) {
    std::string prefix = name + "=";
    std::erase_if(p.envp_storage, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) p.envp_storage.push_back(prefix + *value);
  }
  for (std::string& s : p.argv_storage) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (std::string& s : p.envp_storage) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

/// Why a child could not load its program: the errno, and the index of the
/// pre-exec step that failed (-1: no step). Written whole in one write to
/// the status pipe, so the parent reads all of it or nothing.
struct StartFailure {
  int error = 0;
  int step = -1;
};

/// In the child: SIGPIPE back to its default action and unblocked, then the
/// pre-exec steps, then the program. Returns what stopped it.
StartFailure exec_in_child(const Command& command, Prepared& p) {
  if (command.new_process_group && setpgid(0, 0) != 0) return {errno};
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return {errno};
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr) != 0) return {errno};
  for (std::size_t i = 0; i < command.pre_exec.size(); ++i) {
    const PreExecHook& hook = command.pre_exec[i];
    int error = hook.run();
    if (error != 0 && hook.need == PreExecHook::Need::Required) return {error, static_cast<int>(i)};
  }
  if (command.program_fd >= 0) {
    execveat(command.program_fd, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
    return {errno};
  }
  if (p.candidates.empty()) return {ENOENT};
  int result = ENOENT;
  bool denied = false;
  for (std::string& candidate : p.candidates) {
    execve(candidate.c_str(), p.argv.data(), p.envp.data());
    int error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      return {error};
    }
  }
  return {denied ? EACCES : result};
}

[[noreturn]] void report_in_child(int status_fd, StartFailure failure) {
  (void)!write(status_fd, &failure, sizeof failure);
  _exit(127);
}

/// The text of a start that failed: the step's name first where it has one.
IoError start_error(const Command& command, StartFailure failure) {
  if (failure.step >= 0 && static_cast<std::size_t>(failure.step) < command.pre_exec.size()) {
    const std::string& step = command.pre_exec[static_cast<std::size_t>(failure.step)].step;
    if (!step.empty()) return IoError::from_os(failure.error, step);
  }
  return IoError::from_os(failure.error);
}

}  // namespace

IoResult<Child> spawn(const Command& command) {
  Prepared prepared = prepare(command);

  // The child's ends of its standard streams (-1: inherit), and the parent's.
  int child_fd[3] = {-1, -1, -1};
  UniqueFd child_owned[3];
  UniqueFd parent_end[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (i == 0) {
        child_owned[i] = std::move(pipe->read_end);
        parent_end[i] = std::move(pipe->write_end);
      } else {
        child_owned[i] = std::move(pipe->write_end);
        parent_end[i] = std::move(pipe->read_end);
      }
    } else if (modes[i] == Stdio::Null) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(IoError::last_os_error());
      child_owned[i].reset(fd);
    }
    child_fd[i] = child_owned[i].get();
  }

  // A close-on-exec pipe tells "could not start" (the child writes its errno)
  // from "started" (the pipe closes at exec without a byte).
  auto status = make_pipe();
  if (!status) return std::unexpected(status.error());

  const pid_t parent = getpid();
  // Registered before anyone could look for it among this process's
  // children (`own_children.hpp`).
  ChildRegistration registration;
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(IoError::last_os_error());
  if (pid > 0) registration.add(pid);
  if (pid == 0) {
    if (command.parent_death_signal != 0) {
      // Set before the check, so a parent that dies in between is seen either way.
      if (prctl(PR_SET_PDEATHSIG, command.parent_death_signal) != 0) report_in_child(status->write_end.get(), {errno});
      if (getppid() != parent) _exit(127);
    }
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] < 0) continue;
      // dup2 onto the same number would keep close-on-exec set.
      if (child_fd[i] == i) {
        int flags = fcntl(i, F_GETFD);
        if (flags >= 0) fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
      } else if (dup2(child_fd[i], i) < 0) {
        report_in_child(status->write_end.get(), {errno});
      }
    }
    report_in_child(status->write_end.get(), exec_in_child(command, prepared));
  }

  // Both sides set the group, so that it exists before either goes on.
  if (command.new_process_group) setpgid(pid, pid);
  status->write_end.reset();
  for (UniqueFd& fd : child_owned) fd.reset();
  StartFailure failure;
  ssize_t n;
  do {
    n = ::read(status->read_end.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start_error(command, failure));
  }
  Child child;
  child.pid = pid;
  child.stdin_pipe = std::move(parent_end[0]);
  child.stdout_pipe = std::move(parent_end[1]);
  child.stderr_pipe = std::move(parent_end[2]);
  return child;
}

IoError exec_replace(const Command& command) {
  Prepared prepared = prepare(command);
  return start_error(command, exec_in_child(command, prepared));
}

}  // namespace tarvick::process
