#include "worker_relay/event_writer/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/io_error.hpp"

namespace tarvick::worker_relay::event_writer {

namespace {

/// What the writer thread owns.
struct WriterThread {
  ControlSender control;
  std::shared_ptr<RelayEventQueue> queue;
  UniqueFd out;
  UniqueFd wake_read;
  std::optional<int> restore_flags;

  /// Writes one line whole; its failure text, or nothing. A line once begun
  /// is finished unless the host stays silent past the queue's last limit.
  std::optional<std::string> write_entry(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out.get(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        queue->progressed(Clock::now());
        continue;
      }
      if (n == 0) return "failed to write whole buffer";
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_error_text(errno);
      // Wait for room, or for the wake-up that retirement gives; once
      // retired, the queue says how long the host may stay silent.
      for (;;) {
        Clock::time_point now = Clock::now();
        RelayEventQueue::Stall stall = queue->check_stall(now);
        if (stall.give_up) return "relay stdout retirement deadline expired";
        int timeout = -1;
        if (stall.until) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*stall.until - now).count();
          timeout = static_cast<int>(std::clamp<long long>(left, 1, 60'000));
        }
        pollfd entries[2] = {{out.get(), POLLOUT, 0}, {stall.retired ? -1 : wake_read.get(), POLLIN, 0}};
        int rc = ::poll(entries, 2, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return os_error_text(errno);
        if (rc == 0) continue;
        if (entries[1].revents != 0) wake_read.reset();  // retired: from now on the queue's limits apply
        break;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> run() {
    while (std::optional<RelayEventQueue::Entry> entry = queue->next_for_writer()) {
      std::optional<std::string> error = write_entry(entry->line);
      if (queue->written(*entry, error)) control.send(control::EventRoom{});
    }
    std::optional<std::string> failure = queue->close_for_writer();
    if (restore_flags) fcntl(out.get(), F_SETFL, *restore_flags);
    out.reset();
    wake_read.reset();
    if (failure) control.send(control::Failure{*failure});
    return failure;
  }
};

}  // namespace

Result<RelayEventWriter> start(ControlSender control, int stdout_fd, StallLimits stall) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return fail("failed to create relay stdout wake pipe: " + os_error_text(errno));
  UniqueFd wake_read(wake[0]);
  UniqueFd wake_write(wake[1]);

  auto configure_failed = [] { return fail("failed to configure relay stdout: " + os_error_text(errno)); };
  UniqueFd out(fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3));
  if (!out) return configure_failed();
  struct stat info {};
  if (fstat(out.get(), &info) != 0) return configure_failed();
  std::optional<int> restore_flags;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    int flags = fcntl(out.get(), F_GETFL);
    if (flags < 0) return configure_failed();
    if (fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      auto failure = configure_failed();
      fcntl(out.get(), F_SETFL, flags);
      return failure;
    }
    restore_flags = flags;
  }

  RelayEventWriter writer;
  writer.queue = std::make_shared<RelayEventQueue>(stall);
  writer.stdout_nonblocking_ = restore_flags.has_value();
  // Only a non-blocking standard output may be written by producers: a
  // blocking write there would hold the queue's lock while the host dawdles.
  if (restore_flags) writer.queue->write_directly_to(out.get());
  writer.wake_write_ = std::move(wake_write);
  try {
    writer.thread_ = Task<std::optional<std::string>>::spawn(
        [thread = WriterThread{std::move(control), writer.queue, std::move(out), std::move(wake_read),
                               restore_flags}]() mutable { return thread.run(); });
  } catch (const std::system_error& e) {
    // The lambda's copy of the descriptor went with it; put the mode back here.
    if (restore_flags) fcntl(stdout_fd, F_SETFL, *restore_flags);
    return fail("failed to start relay event writer thread: " + os_error_text(e.code().value()));
  }
  return writer;
}

void retire_stdout(RelayEventWriter& writer) {
  if (writer.stdout_nonblocking_) writer.queue->retire(Clock::now());
  writer.wake_write_.reset();
}

std::optional<std::string> join(RelayEventWriter& writer) {
  std::optional<std::optional<std::string>> outcome = writer.thread_.join();
  writer.wake_write_.reset();
  if (!outcome) return std::string("relay event writer task failed");
  return *outcome;
}

}  // namespace tarvick::worker_relay::event_writer
