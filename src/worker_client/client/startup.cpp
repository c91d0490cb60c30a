// The MCP input watch around slow start-up steps.

#include "worker_client/client/startup.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace tarvick::worker_client::client::startup {

namespace {

/// Shared by the step (through its sink) and the watcher thread.
struct StartupState {
  std::mutex mutex;
  std::optional<std::string> failure;
  std::shared_ptr<OperationControl> control;
};

Result<void> record_control(StartupState& state, std::shared_ptr<OperationControl> control) {
  std::shared_ptr<OperationControl> released;
  std::lock_guard lock(state.mutex);
  if (state.failure) return fail(*state.failure);
  released = std::exchange(state.control, std::move(control));
  return {};
}

/// Whether `fd` still holds bytes that nobody has read.
bool holds_unread_input(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

void watch_input(StartupState& state, pollfd watched, pollfd completion, UniqueFd watcher_end) {
  Result<process::InputWaitEnd> waited = wait_for_input_closure(watched, completion, std::move(watcher_end));
  if (waited && *waited == process::InputWaitEnd::Completed) return;
  // A client that wrote its requests and then closed its end still waits
  // for their answers, which need the start-up: only input closed with
  // nothing left to read gives it up.
  if (waited && holds_unread_input(watched.fd)) return;
  // The cancel runs under the lock, so a control registered at the same
  // moment is either cancelled here or refused with the failure.
  std::lock_guard lock(state.mutex);
  state.failure = waited ? std::string(kInputClosed) : waited.error().message();
  if (state.control) {
    if (Result<void> cancelled = state.control->cancel(); !cancelled) {
      state.failure = fmt::format("failed to cancel startup resolver: {}", cancelled.error().message());
    }
  }
}

}  // namespace

Result<bool> watchable_input(int fd) {
  IoResult<bool> watchable = is_pipe_or_socket(fd);
  if (!watchable) return fail(fmt::format("failed to inspect MCP input: {}", watchable.error().message()));
  return *watchable;
}

Result<void> run_under_input_watch(int input_fd, const std::function<void(const ControlSink&)>& step) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(fmt::format("failed to create MCP startup completion pipe: {}", os_error_text(errno)));
  }
  UniqueFd step_end(ends[0]);
  UniqueFd watcher_end(ends[1]);
  StartupState state;
  pollfd watched{input_fd, POLLRDHUP, 0};
  pollfd completion{watcher_end.get(), 0, 0};
  std::thread watcher([&state, watched, completion, end = std::move(watcher_end)]() mutable {
    watch_input(state, watched, completion, std::move(end));
  });
  try {
    step([&state](std::shared_ptr<OperationControl> control) { return record_control(state, std::move(control)); });
  } catch (...) {
    step_end.reset();
    watcher.join();
    throw;
  }
  step_end.reset();
  watcher.join();
  std::lock_guard lock(state.mutex);
  if (state.failure) return fail(*state.failure);
  return {};
}

}  // namespace tarvick::worker_client::client::startup
