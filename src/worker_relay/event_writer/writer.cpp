#include "worker_relay/event_writer/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

  /// Writes one line; its failure text, or nothing.
  std::optional<std::string> write_entry(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      std::optional<Clock::time_point> deadline = queue->retirement_deadline();
      if (deadline && Clock::now() >= *deadline) return "relay stdout retirement deadline expired";
      ssize_t n = ::write(out.get(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return "failed to write whole buffer";
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return os_error_text(errno);
      // Wait for room, or for the wake-up that retirement gives.
      for (;;) {
        deadline = queue->retirement_deadline();
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) return "relay stdout retirement deadline expired";
        int timeout = -1;
        if (deadline) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
          timeout = static_cast<int>(std::max<long long>(left, 1));
        }
        pollfd entries[2] = {{out.get(), POLLOUT, 0}, {deadline ? -1 : wake_read.get(), POLLIN, 0}};
        int rc = ::poll(entries, 2, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return os_error_text(errno);
        break;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> run() {
    while (std::optional<RelayEventQueue::Entry> entry = queue->next_for_writer()) {
      std::optional<std::string> error = write_entry(entry->line);
      queue->written(*entry, error);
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

Result<RelayEventWriter> start(ControlSender control, int stdout_fd) {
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
  writer.queue = std::make_shared<RelayEventQueue>();
  writer.stdout_nonblocking_ = restore_flags.has_value();
  writer.wake_write_ = std::move(wake_write);
  writer.thread_ = Task<std::optional<std::string>>::spawn(
      [thread = WriterThread{std::move(control), writer.queue, std::move(out), std::move(wake_read), restore_flags}]() mutable {
        return thread.run();
      });
  return writer;
}

void retire_stdout(RelayEventWriter& writer) {
  if (writer.stdout_nonblocking_) writer.queue->set_retirement_deadline(Clock::now() + kStdoutRetirementGrace);
  writer.wake_write_.reset();
}

std::optional<std::string> join(RelayEventWriter& writer) {
  std::optional<std::optional<std::string>> outcome = writer.thread_.join();
  writer.wake_write_.reset();
  if (!outcome) return std::string("relay event writer task failed");
  return *outcome;
}

}  // namespace tarvick::worker_relay::event_writer
