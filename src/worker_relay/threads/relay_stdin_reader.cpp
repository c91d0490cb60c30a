/*
 * Splits the relay's standard input into lines, decodes each as a command and hands it to the
 * queue, channel or outbox that serves it. Lines are routed in the order they arrive. Reading ends
 * at the first shutdown, refused hand-over, bad line, read error, end of input or cancellation,
 * and whatever is still buffered is then discarded.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/poll.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {

namespace {

enum class Routed { Continue, Stop };

Routed route(RelayStdinInputs& in, protocol::RelayCommand command) {
  if (const protocol::Stdin* data = command.get_if<protocol::Stdin>()) {
    if (!in.stdin_queue.send(data->data)) {
      in.failures.report("worker stdin writer stopped");
      return Routed::Stop;
    }
    return Routed::Continue;
  }
  if (const protocol::Interrupt* interrupt = command.get_if<protocol::Interrupt>()) {
    if (!in.control.send(control::Interrupt{interrupt->request_id})) {
      in.failures.report("relay supervisor stopped");
      return Routed::Stop;
    }
    return Routed::Continue;
  }
  if (const protocol::Shutdown* shutdown = command.get_if<protocol::Shutdown>()) {
    // The grace period counts from the routing of the command, not from when the supervisor picks
    // it up.
    auto deadline = deadline_after_millis(shutdown->grace_millis, Clock::now());
    if (!in.control.send(control::Shutdown{deadline, true})) in.failures.report("relay supervisor stopped");
    return Routed::Stop;  // nothing after a shutdown is read
  }
  // Moves out of `command`, so this has to follow the checks above, which look into it.
  std::optional<protocol::ServerMessage> message = protocol::to_server_message(std::move(command));
  if (!in.sideband->post(*message)) {
    in.failures.report("worker sideband writer stopped");
    return Routed::Stop;
  }
  return Routed::Continue;
}

}  // namespace

void read_relay_stdin(RelayStdinInputs in) {
  std::string buffer;
  // Bytes at the front of `buffer` already known to hold no line feed, so a
  // long line is searched once, not again with every chunk.
  std::size_t searched = 0;
  char chunk[8192];
  for (;;) {
    auto ready = poll_with_cancel(in.stdin_fd, POLLIN, in.cancel.get());
    if (!ready) {
      in.failures.report("relay stdin read failed: " + ready.error().message());
      return;
    }
    if (ready->cancelled) return;
    if (!ready->ready) continue;
    ssize_t n = ::read(in.stdin_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      in.failures.report("relay stdin read failed: " + os_error_text(errno));
      return;
    }
    if (n == 0) {
      // Bytes without a final line feed are a truncated command and count as a failure; only input
      // that ends on a line boundary asks for a shutdown.
      if (!buffer.empty()) {
        in.failures.report("relay stdin closed midway through a frame");
      } else {
        in.control.send(control::Shutdown{Clock::now() + std::chrono::seconds(1), false});
      }
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t newline = buffer.find('\n', std::max(start, searched));
      if (newline == std::string::npos) break;
      // A view into `buffer`, which must therefore stay unchanged until the inner loop is over.
      std::string_view line(buffer.data() + start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = newline + 1;
      auto command = protocol::read_relay_command(line);
      if (!command) {
        in.failures.report("relay stdin frame is invalid: " + command.error());
        return;
      }
      if (route(in, std::move(*command)) == Routed::Stop) return;
    }
    // With "ab\ncd" the line feed is at 2 and `start` is 3, so `searched` becomes 2; once the
    // front is erased, the next search begins right after "cd".
    searched = buffer.size() - start;
    if (start == 0) continue;  // still inside one line: keep growing
    buffer.erase(0, start);
    // Gives back the memory of a long line; erase alone would keep the capacity.
    if (buffer.capacity() > 8192) {
      std::string shrunk;
      shrunk.reserve(std::max<std::size_t>(8192, buffer.size()));
      shrunk.append(buffer);
      buffer.swap(shrunk);
    }
  }
}

}  // namespace tarvick::worker_relay
