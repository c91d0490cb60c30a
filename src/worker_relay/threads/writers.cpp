// The two writer threads: chunks to the worker's standard input, messages to
// its sideband. Once the supervisor is stopping the worker, their write
// errors (a broken pipe, a cancelled write) end them silently. A worker that
// closed its own standard input is not a failure: the input sent to it is
// dropped and said so, and the worker goes on.

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/poll.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {

void write_worker_stdin(WorkerStdinInputs in) {
  auto report = [&](std::string message) {
    if (!in.shared->worker_stopping.load()) in.failures.report(std::move(message));
  };
  while (std::optional<std::optional<std::string>> item = in.queue.receive()) {
    if (!*item) break;  // stop marker
    std::string_view rest(**item);
    while (!rest.empty()) {
      auto ready = poll_with_cancel(in.pipe.get(), POLLOUT, in.cancel.get());
      if (!ready) {
        report("worker stdin write failed: " + ready.error().message());
        return;
      }
      if (ready->cancelled) return;
      ssize_t n = ::write(in.pipe.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EPIPE && !in.shared->worker_stopping.load()) {
          in.events->enqueue(protocol::ConsoleDiagnostic{fmt::format(
                                 "worker standard input is closed: dropped {} bytes of input\n", rest.size())},
                             event_writer::EnqueueMode::Reader);
          break;
        }
        report("worker stdin write failed: " + os_error_text(errno));
        return;
      }
      if (n == 0) {
        report("worker stdin write failed: write returned zero bytes");
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

bool SidebandOutbox::post(const protocol::ServerMessage& message) {
  std::string line = protocol::write_message(message);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (pending_ == 0) {
    std::size_t sent = write_now(line);
    if (sent == line.size()) return true;
    line.erase(0, sent);
  }
  if (!queue_.send(std::move(line))) return false;
  ++pending_;
  return true;
}

std::size_t SidebandOutbox::write_now(std::string_view line) {
  auto guard = writer_.mutex().lock();
  if (guard.poisoned()) return 0;
  std::size_t done = 0;
  while (done < line.size()) {
    auto written = sideband::write_without_sigpipe(writer_.fd(), line.substr(done));
    if (!written) {
      if (written.error().kind() == IoErrorKind::Interrupted) continue;
      break;  // no room, or a failure the writer thread meets and reports
    }
    if (*written == 0) break;
    done += *written;
  }
  return done;
}

void SidebandOutbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.send(std::nullopt);
}

void SidebandOutbox::done() {
  std::lock_guard lock(mutex_);
  --pending_;
}

void write_worker_sideband(WorkerSidebandWriterInputs in) {
  while (std::optional<std::optional<std::string>> item = in.queue.receive()) {
    if (!*item) return;  // stop marker
    auto written = sideband::write_line(in.writer, **item, in.cancel.get());
    in.outbox->done();
    if (!written) {
      if (!in.shared->worker_stopping.load()) {
        in.failures.report("worker sideband write failed: " + written.error().message());
      }
      return;
    }
  }
}

}  // namespace tarvick::worker_relay
