/*
 * Keeps a run's first failure in a shared slot while passing it on to the supervisor, and makes
 * close-on-exec pipes whose write end, once closed, wakes a polling thread.
 */
#include "worker_relay/control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/io_error.hpp"
#include "common/poison.hpp"

namespace tarvick::worker_relay {

void FailureReporter::report(std::string message) const {
  {
    // Checking and filling the slot under one lock lets only one of two racing reports through;
    // the send waits until the lock is released.
    std::lock_guard lock(*mutex_);
    if (first_failure_->has_value()) return;
    *first_failure_ = message;
  }
  sender_.send(control::Failure{std::move(message)});
}

std::optional<std::string> FailureReporter::take_first_failure() const {
  std::lock_guard lock(*mutex_);
  return std::exchange(*first_failure_, std::nullopt);
}

void CancelPipe::cancel() const {
  std::lock_guard lock(*slot_mutex);
  write_end->reset();
}

Result<CancelPipe> create_cancel_pipe(const char* label) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return fail(std::string("failed to create ") + label + " cancellation pipe: " + os_error_text(errno));
  }
  return CancelPipe{UniqueFd(fds[0]), std::make_shared<std::mutex>(), std::make_shared<UniqueFd>(fds[1])};
}

}  // namespace tarvick::worker_relay
