// A session without managed resolution, and the host's R found at start-up.

#include "worker_client/client/environment.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "common/process/command.hpp"
#include "process_descriptors/close_inherited.hpp"
#include "target_launch/child_exit.hpp"

namespace tarvick::worker_client {

std::expected<ManagedR, RResolutionFailure> UnavailableEnvironment::resolve_r(WorkerClient&, const SessionToken&,
                                                                            const std::vector<std::string>&) {
  return std::unexpected(RResolutionFailure{RResolutionFailure::Kind::Host, std::string(managed_r_unavailable)});
}

Result<std::string> UnavailableEnvironment::resolve_python(WorkerClient&, const SessionToken&,
                                                           const resolver::managed_python::PythonResolveRequest&) {
  return fail(std::string(managed_python_unavailable));
}

Result<std::string> UnavailableEnvironment::resolve_python_version(
    WorkerClient&, const SessionToken&, const resolver::managed_python::PythonVersionResolveRequest&) {
  return fail(std::string(python_version_needs_managed_r));
}

Result<void> UnavailableEnvironment::r_activated(WorkerClient&, const SessionToken&, const std::string&,
                                                 std::optional<std::string>) {
  return {};
}

Result<bool> UnavailableEnvironment::python_activated(WorkerClient&, const SessionToken&,
                                                      const resolver::managed_python::PythonRequirementManifest&) {
  return false;
}

namespace {

/// Run in the child: its own process group, so that a cancellation reaches
/// whatever the `R` front-end script started too.
int own_process_group() { return ::setpgid(0, 0) == 0 ? 0 : errno; }

/// Ends a child process group on cancellation and wakes the reader; the
/// group is signalled only while its leader is unreaped, so the signal can
/// never reach processes that reused the id.
class ChildControl final : public OperationControl {
 public:
  ChildControl(pid_t pid, UniqueFd wake) : pid_(pid), wake_(std::move(wake)) {}

  Result<void> cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_.reset();
    if (!reaped_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      return fail(fmt::format("failed to stop R home discovery: {}", os_error_text(errno)));
    }
    return {};
  }
  Result<bool> interrupt() override { return false; }

  /// Reaps the child once it has ended; its wait status.
  Result<int> reap() {
    if (Result<void> ended = child_exit::wait_exit_unreaped(pid_); !ended) return std::unexpected(ended.error());
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t found;
    do {
      found = ::waitpid(pid_, &status, 0);
    } while (found < 0 && errno == EINTR);
    reaped_ = true;
    if (found < 0) return fail(os_error_text(errno));
    return status;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  pid_t pid_;
  UniqueFd wake_;
  std::mutex mutex_;
  bool reaped_ = false;
  bool cancelled_ = false;
};

}  // namespace

Result<void> discover_worker_r_home(const ControlSink& sink) {
  const char* home = std::getenv("R_HOME");
  if (home != nullptr && *home != '\0') return {};
  process::Command command("R");
  command.arg("RHOME");
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.pre_exec.push_back(process_descriptors::close_inherited_pre_exec);
  command.pre_exec.push_back(own_process_group);
  IoResult<Pipe> wake = make_pipe();
  if (!wake) return fail(fmt::format("failed to discover the worker R home: {}", wake.error().message()));
  IoResult<process::Child> child = process::spawn(command);
  if (!child) return fail(fmt::format("failed to discover the worker R home: {}", child.error().message()));
  auto control = std::make_shared<ChildControl>(child->pid, std::move(wake->write_end));
  if (Result<void> registered = sink(control); !registered) {
    (void)control->cancel();
    (void)control->reap();
    return registered;
  }
  std::string printed;
  char buffer[4096];
  // Read until the end of the output or a cancellation, whichever comes
  // first: a descendant may hold the output open long after the group
  // was killed.
  pollfd entries[2] = {{child->stdout_pipe.get(), POLLIN, 0}, {wake->read_end.get(), POLLIN, 0}};
  for (;;) {
    int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[1].revents != 0) break;
    ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  Result<int> status = control->reap();
  if (!status) return fail(fmt::format("failed to discover the worker R home: {}", status.error().message()));
  if (control->cancelled()) return fail("R home discovery was cancelled");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail("failed to discover the worker R home: R RHOME did not succeed");
  }
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  if (printed.empty()) return fail("failed to discover the worker R home: R RHOME printed nothing");
  return {};
}

}  // namespace tarvick::worker_client
