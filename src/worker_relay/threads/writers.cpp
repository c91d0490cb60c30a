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
#include "sideband/poll.hpp"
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
      auto ready = sideband::poll_with_cancel(in.pipe.get(), POLLOUT, in.cancel.get());
      if (!ready) {
        report("worker stdin write failed: " + ready.error().message());
        return;
      }
      if (ready->cancelled) return;
      ssize_t n = ::write(in.pipe.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EPIPE && !in.shared->worker_stopping.load()) {
          in.events->enqueue(ConsoleDiagnostic{fmt::format(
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

void write_worker_sideband(WorkerSidebandWriterInputs in) {
  while (std::optional<std::optional<ServerMessage>> item = in.queue.receive()) {
    if (!*item) return;  // stop marker
    auto written = sideband::write_message(in.writer, **item, in.cancel.get());
    if (!written) {
      if (!in.shared->worker_stopping.load()) {
        in.failures.report("worker sideband write failed: " + written.error().message());
      }
      return;
    }
  }
}

}  // namespace tarvick::worker_relay
