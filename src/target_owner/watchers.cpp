/*
 * Turns a termination signal or the closing of the server's input into a cancellation of the run.
 * Each watcher owns a thread that blocks on its event and on a descriptor whose other end the
 * watcher holds; the destructor closes that end to wake the thread, then joins it. The signal
 * handler reaches its thread through one process-wide descriptor, so it serves one signal watcher
 * at a time.
 */
#include "target_owner/watchers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/io_error.hpp"
#include "common/poll.hpp"
#include "common/process/input_closure.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/spawn_thread.hpp"

namespace tarvick::target_owner {
namespace {

/// The write end of the running loop's signal pipe, -1 while none runs: the
/// one thing the handler reads.
std::atomic<int> signal_descriptor{-1};
// An atomic built on a lock could deadlock when the signal interrupts the thread that holds that
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

/// Waits for a signal's byte or for the stop pipe; only a signal cancels.
void wait_cancellation(process::CancellationPipe cancellation, UniqueFd signal_read, UniqueFd stop_read) {
  const PollEntry entries[] = {{signal_read.get(), POLLIN}, {stop_read.get(), POLLIN}};
  auto ready = poll_until(entries, std::nullopt);
  // Closing the stop pipe makes only the second entry ready, so an ordinary shutdown passes here
  // without cancelling.
  if (ready && (*ready)[0] != 0) process::cancel(cancellation);
}

/// Waits for the server to close the owner's input; its closure, or a
/// failed wait, cancels. The loop closing its end of the pair ends it
/// without cancelling.
void wait_input_closed(process::CancellationPipe cancellation, int input_fd, UniqueFd watcher_end) {
  // POLLIN is left out because unread input belongs to the forwarder and is no sign of closure.
  const pollfd watched{input_fd, POLLRDHUP, 0};
  const pollfd completion{watcher_end.get(), 0, 0};
  const Result<process::InputWaitEnd> waited =
      process::wait_for_input_closure(watched, completion, std::move(watcher_end));
  if (!waited || *waited == process::InputWaitEnd::InputClosed) process::cancel(cancellation);
}

}  // namespace

// Limited to a lock-free load and write, which are async-signal-safe; with -1 stored the signal is
// swallowed.
void on_signal(int) {
  const int fd = signal_descriptor.load();
  if (fd >= 0) {
    const char byte = '1';
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(const process::CancellationPipe& cancellation) {
  auto signal_pipe = make_pipe();
  if (!signal_pipe) return fail(signal_pipe.error().message());
  auto stop_pipe = make_pipe();
  if (!stop_pipe) return fail(stop_pipe.error().message());

  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher());
  watcher->signal_write_ = std::move(signal_pipe->write_end);
  watcher->stop_write_ = std::move(stop_pipe->write_end);
  // Published before the handlers are installed, so a signal arriving right after sigaction
  // already finds the pipe.
  signal_descriptor.store(watcher->signal_write_.get());
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal_number : kWatchedSignals) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      const int error = errno;
      // Handlers installed by earlier rounds stay in place, but they find -1 and do nothing.
      signal_descriptor.store(-1);
      return fail(os_error_text(error));
    }
  }
  watcher->thread_ = expect_thread_spawned([cancellation, signal_read = std::move(signal_pipe->read_end),
                                            stop_read = std::move(stop_pipe->read_end)]() mutable {
    wait_cancellation(std::move(cancellation), std::move(signal_read), std::move(stop_read));
  });
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  stop_write_.reset();
  if (thread_.joinable()) thread_.join();
  // Withdrawn before the members are destroyed, so a later signal does not write to a closed or
  // reused descriptor number.
  signal_descriptor.store(-1);
}

Result<std::unique_ptr<InputWatcher>> InputWatcher::start(const process::CancellationPipe& cancellation, int input_fd) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(os_error_text(errno));
  std::unique_ptr<InputWatcher> watcher(new InputWatcher());
  watcher->loop_end_ = UniqueFd(ends[0]);
  watcher->thread_ = expect_thread_spawned([cancellation, input_fd, watcher_end = UniqueFd(ends[1])]() mutable {
    wait_input_closed(std::move(cancellation), input_fd, std::move(watcher_end));
  });
  return watcher;
}

InputWatcher::~InputWatcher() {
  // Must come before the join, which would otherwise wait until the server closed its input.
  loop_end_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarvick::target_owner
