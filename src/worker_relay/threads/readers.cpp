// The threads that read from the worker: its standard output and error, and
// its sideband. Every read is one event. They are cancelled only once the
// worker is reaped and its process group killed, so everything still in a
// pipe was written before the worker ended: each then drains its pipe to the
// end, and stops early only when the pipe stays empty without closing (a
// process outside the worker's group holds it open).

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.hpp"
#include "common/io_error.hpp"
#include "common/utf8.hpp"
#include "common/poll.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {

using event_writer::EnqueueMode;

protocol::RelayEvent output_event(OutputStream stream, std::string_view bytes) {
  bool out = stream == OutputStream::Stdout;
  if (utf8::is_valid(bytes)) {
    std::string text(bytes);
    return out ? protocol::RelayEvent(protocol::Stdout{std::move(text)})
               : protocol::RelayEvent(protocol::Stderr{std::move(text)});
  }
  std::string encoded = base64::encode(bytes);
  return out ? protocol::RelayEvent(protocol::StdoutBytes{std::move(encoded)})
             : protocol::RelayEvent(protocol::StderrBytes{std::move(encoded)});
}

Result<void> set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail("failed to read relay descriptor flags: " + os_error_text(errno));
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail("failed to configure relay descriptor: " + os_error_text(errno));
  }
  return {};
}

namespace {

/// Waits for more input on a drained pipe: false when nothing came within
/// the idle limit.
bool more_within_idle_limit(int fd) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(kDrainIdleLimit.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;
  }
}

}  // namespace

WorkerOutput::WorkerOutput(UniqueFd stdout_pipe, UniqueFd stderr_pipe)
    : pipes_{std::move(stdout_pipe), std::move(stderr_pipe)} {}

std::expected<WorkerOutput::ReadOutcome, std::string> WorkerOutput::read_locked(OutputStream stream, std::size_t limit,
                                                                                event_writer::RelayEventQueue& events) {
  const std::size_t i = index(stream);
  if (ended_[i] || !pipes_[i]) return ReadOutcome::Ended;
  char buffer[8192];
  ssize_t n = ::read(pipes_[i].get(), buffer, std::min(limit, sizeof buffer));
  if (n == 0) {
    ended_[i] = true;
    return ReadOutcome::Ended;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return ReadOutcome::Nothing;
    return std::unexpected("worker output read failed: " + os_error_text(errno));
  }
  if (!events.enqueue(output_event(stream, std::string_view(buffer, static_cast<std::size_t>(n))),
                      EnqueueMode::Reader)) {
    return ReadOutcome::Refused;
  }
  return ReadOutcome::Forwarded;
}

std::expected<WorkerOutput::ReadOutcome, std::string> WorkerOutput::read_once(OutputStream stream,
                                                                              event_writer::RelayEventQueue& events) {
  std::lock_guard lock(mutex_);
  return read_locked(stream, 8192, events);
}

bool WorkerOutput::forward_after_output(const protocol::RelayEvent& event, event_writer::RelayEventQueue& events) {
  std::lock_guard lock(mutex_);
  for (OutputStream stream : {OutputStream::Stdout, OutputStream::Stderr}) {
    const std::size_t i = index(stream);
    if (ended_[i] || !pipes_[i]) continue;
    // Only what is there now: a child that keeps writing must not hold the
    // message back. A failure is left to the pipe's own reader to report.
    int available = 0;
    if (::ioctl(pipes_[i].get(), FIONREAD, &available) != 0) continue;
    auto left = static_cast<std::size_t>(std::max(available, 0));
    while (left > 0) {
      auto outcome = read_locked(stream, left, events);
      if (!outcome || *outcome == ReadOutcome::Nothing || *outcome == ReadOutcome::Ended) break;
      if (*outcome == ReadOutcome::Refused) return false;
      left -= std::min(left, std::size_t{8192});
    }
  }
  return events.enqueue(event, EnqueueMode::Reader);
}

std::optional<std::string> drain_worker_output(WorkerOutput& output, OutputStream stream,
                                               event_writer::RelayEventQueue& events) {
  for (;;) {
    auto outcome = output.read_once(stream, events);
    if (!outcome) return outcome.error();
    switch (*outcome) {
      case WorkerOutput::ReadOutcome::Forwarded:
        continue;
      case WorkerOutput::ReadOutcome::Ended:
      case WorkerOutput::ReadOutcome::Refused:
        return std::nullopt;
      case WorkerOutput::ReadOutcome::Nothing:
        if (!more_within_idle_limit(output.fd(stream))) return std::nullopt;
        continue;
    }
  }
}

void read_worker_output(WorkerOutputInputs in) {
  for (;;) {
    auto ready = poll_with_cancel(in.output->fd(in.stream), POLLIN, in.cancel.get());
    if (!ready) {
      in.failures.report("worker output read failed: " + ready.error().message());
      return;
    }
    if (ready->cancelled) {
      if (auto error = drain_worker_output(*in.output, in.stream, *in.events)) {
        in.failures.report(*error);
      }
      return;
    }
    if (!ready->ready) continue;
    auto outcome = in.output->read_once(in.stream, *in.events);
    if (!outcome) {
      in.failures.report(outcome.error());
      return;
    }
    if (*outcome == WorkerOutput::ReadOutcome::Ended || *outcome == WorkerOutput::ReadOutcome::Refused) return;
  }
}

std::expected<FramesOutcome, std::string> read_worker_frames(sideband::SidebandReader& reader,
                                                             event_writer::RelayEventQueue& events,
                                                             WorkerOutput* output) {
  for (;;) {
    auto taken = reader.take_line();
    if (!taken) return std::unexpected("worker sideband read failed: " + taken.error().message());
    std::optional<std::string> line = std::move(*taken);
    if (!line) break;
    auto message = protocol::read_worker_message(*line);
    line.reset();  // a long message is not held three times while it is queued
    if (!message) return std::unexpected("worker sideband read failed: " + message.error());
    protocol::RelayEvent event = protocol::to_relay_event(std::move(*message));
    bool queued =
        output != nullptr ? output->forward_after_output(event, events) : events.enqueue(event, EnqueueMode::Reader);
    if (!queued) return FramesOutcome::QueueClosed;
  }
  return FramesOutcome::NeedMoreInput;
}

void read_worker_sideband(WorkerSidebandReaderInputs in) {
  // Forwards complete lines; false when the thread must end.
  auto forward = [&]() -> bool {
    auto outcome = read_worker_frames(in.reader, *in.events, in.output.get());
    if (!outcome) {
      in.failures.report(outcome.error());
      return false;
    }
    return *outcome == FramesOutcome::NeedMoreInput;
  };

  for (;;) {
    if (!forward()) return;
    auto ready = poll_with_cancel(in.reader.fd(), POLLIN, in.cancel.get());
    if (!ready) {
      in.failures.report("worker sideband read failed: " + ready.error().message());
      return;
    }
    if (ready->cancelled) break;
    if (!ready->ready) continue;
    bool was_empty = in.reader.buffer_empty();
    auto filled = in.reader.fill_buffer();
    if (filled) continue;
    IoErrorKind kind = filled.error().kind();
    if (kind == IoErrorKind::Interrupted || kind == IoErrorKind::WouldBlock) continue;
    if (kind == IoErrorKind::UnexpectedEof && was_empty) {
      in.control.send(control::SidebandClosed{});
      return;
    }
    in.failures.report("worker sideband read failed: " + filled.error().message());
    return;
  }

  // Cancelled: forward what is left, to the end of the pipe.
  for (;;) {
    auto outcome = read_worker_frames(in.reader, *in.events, in.output.get());
    if (!outcome) {
      in.failures.report(outcome.error());
      return;
    }
    if (*outcome == FramesOutcome::QueueClosed) return;
    auto filled = in.reader.fill_buffer();
    if (filled) continue;
    IoErrorKind kind = filled.error().kind();
    if (kind == IoErrorKind::Interrupted) continue;
    if (kind == IoErrorKind::WouldBlock) {
      if (!more_within_idle_limit(in.reader.fd())) return;
      continue;
    }
    // A worker that left a message cut short has failed, whether its end was
    // seen before or after the supervisor began to stop it.
    if (kind == IoErrorKind::UnexpectedEof && in.reader.buffer_empty()) return;
    in.failures.report("worker sideband read failed: " + filled.error().message());
    return;
  }
}

}  // namespace tarvick::worker_relay
