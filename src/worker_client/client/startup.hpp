#pragma once
/// Start-up steps that may take long (finding R, probing a target) run
/// under a watch of the MCP input: when the client closes the server's
/// standard input meanwhile, the operation the step registered is cancelled
/// and the start-up fails with "server startup cancelled because MCP input
/// closed", unless requests it wrote are still unread: they await their
/// answers. Only a pipe or a socket is watched; for a terminal or a file the
/// step runs directly.

#include <poll.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/process/input_closure.hpp"
#include "worker_client/client/environment.hpp"

namespace tarvick::worker_client::client::startup {

// The wait itself sits below the client: an owner process watches its input
// with it too.
using process::kInputClosed;
using process::wait_for_input_closure;

/// Whether `fd` is a pipe or a socket, which are watched.
Result<bool> watchable_input(int fd);

/// Runs `step` while `input_fd` is watched. The step's own result is
/// replaced by the watch's failure when there was one.
Result<void> run_under_input_watch(int input_fd, const std::function<void(const ControlSink&)>& step);

/// Runs the step under the watch when `input_fd` is a pipe or a socket,
/// directly (its controls released at once) otherwise.
template <class T>
Result<T> run_with_input_watch(int input_fd, const std::function<Result<T>(const ControlSink&)>& step) {
  Result<bool> watchable = watchable_input(input_fd);
  if (!watchable) return std::unexpected(watchable.error());
  if (!*watchable) {
    return step([](std::shared_ptr<OperationControl>) -> Result<void> { return {}; });
  }
  std::optional<Result<T>> result;
  Result<void> watched = run_under_input_watch(input_fd, [&](const ControlSink& sink) { result.emplace(step(sink)); });
  if (!watched) return std::unexpected(watched.error());
  return std::move(*result);
}

}  // namespace tarvick::worker_client::client::startup
