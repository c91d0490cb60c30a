/*
 * Carries messages as lines over two non-blocking descriptors. On the reading side, read_message
 * alternates between take_line, which cuts a line from the buffer, and fill_buffer, which adds one
 * read, and it polls when the pipe is empty. On the writing side, write_message encodes and adds
 * the line feed, write_line holds the shared lock and loops over partial writes, and
 * write_without_sigpipe does each single write. Over-long lines are dropped so that the reader can
 * go on with the next one.
 */
#include "sideband/sideband.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/poll.hpp"

namespace tarvick::sideband {


IoResult<WorkerSideband> WorkerSideband::from_descriptors(UniqueFd read_fd, UniqueFd write_fd) {
  // The read and write loops rely on WouldBlock to return to their poll; a blocking write could
  // not notice cancel_fd.
  if (auto r = set_nonblocking(read_fd.get()); !r) return std::unexpected(r.error());
  if (auto r = set_nonblocking(write_fd.get()); !r) return std::unexpected(r.error());
  return WorkerSideband{SidebandReader(std::move(read_fd)), SidebandWriter(std::move(write_fd))};
}

IoResult<void> set_close_on_exec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return std::unexpected(IoError::last_os_error());
  // Changes one bit of the flags just read, so other descriptor flags survive.
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, flags) < 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoError SidebandReader::too_long() const {
  return IoError(IoErrorKind::InvalidData, fmt::format("worker sideband line exceeds {} bytes", max_line_));
}

IoResult<std::optional<std::string>> SidebandReader::take_line() {
  // Bytes before scan_offset_ were searched by earlier calls, so a long line that arrives in many
  // reads is scanned only once.
  const void* found = std::memchr(buffer_.data() + scan_offset_, '\n', buffer_.size() - scan_offset_);
  if (found == nullptr) {
    scan_offset_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  // For "ab\r\n" the line feed is at 3 and the length is 2, so the result is "ab". An empty line
  // gives length 0.
  std::size_t length = end > 0 && buffer_[end - 1] == '\r' ? end - 1 : end;
  std::optional<std::string> line;
  if (end + 1 == buffer_.size()) {
    // The line is all there is: hand the buffer over instead of copying a
    // long message.
    if (length <= max_line_) {
      line = std::move(buffer_);
      line->resize(length);
    }
    // A moved-from string has unspecified contents, so the buffer is set to empty explicitly.
    buffer_ = std::string();
  } else {
    if (length <= max_line_) line = buffer_.substr(0, length);
    buffer_.erase(0, end + 1);
  }
  // The bytes left over belong to later lines and have not been searched yet.
  scan_offset_ = 0;
  // Gives back the memory of a long message while keeping bytes already received for the next
  // lines.
  if (buffer_.capacity() > 8192) {
    std::string shrunk;
    shrunk.reserve(std::max<std::size_t>(8192, buffer_.size()));
    shrunk.append(buffer_);
    buffer_.swap(shrunk);
  }
  // Reported only after the line has left the buffer, so the next call starts at the line after
  // it.
  if (!line) return std::unexpected(too_long());
  return line;
}

// One byte above the cap is tolerated because it may be the carriage return: with a cap of 10, 11
// buffered bytes still wait for more, while 12 fail.
IoResult<void> SidebandReader::fill_buffer() {
  // No complete line is buffered when this is called: what is there is the
  // start of one line (and perhaps its carriage return).
  if (buffer_.size() > max_line_ + 1) {
    // The line can no longer fit: it is dropped up to its line feed, so the
    // reader goes on at the line after it.
    buffer_.clear();
    buffer_.shrink_to_fit();
    scan_offset_ = 0;
    discarding_ = true;
    return std::unexpected(too_long());
  }
  char scratch[8192];
  ssize_t n = ::read(fd_.get(), scratch, sizeof scratch);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  if (n == 0) {
    // While discarding, the buffer is empty although a line was cut off, so both are tested to
    // tell a clean end from a broken one.
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, buffer_.empty() && !discarding_
                                                                   ? "worker sideband closed"
                                                                   : "worker sideband closed midway through a frame"));
  }
  std::string_view bytes(scratch, static_cast<std::size_t>(n));
  // Everything up to the line feed belongs to the dropped line; bytes behind it start the next one
  // and are kept.
  if (discarding_) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return {};
    discarding_ = false;
    bytes.remove_prefix(end + 1);
  }
  buffer_.append(bytes);
  return {};
}

IoResult<protocol::ServerMessage> read_message(SidebandReader& reader) {
  for (;;) {
    // The buffer is tried before the descriptor because one read can bring several lines; polling
    // first could wait although a message is already here.
    auto taken = reader.take_line();
    if (!taken) return std::unexpected(taken.error());
    if (std::optional<std::string> line = std::move(*taken)) {
      auto message = protocol::read_server_message(*line);
      if (!message) return std::unexpected(IoError(IoErrorKind::InvalidData, std::move(message.error())));
      return std::move(*message);
    }
    auto filled = reader.fill_buffer();
    if (filled || filled.error().kind() == IoErrorKind::Interrupted) continue;
    if (filled.error().kind() != IoErrorKind::WouldBlock) return std::unexpected(filled.error());
    if (auto ready = poll_with_cancel(reader.fd(), POLLIN, -1); !ready) return std::unexpected(ready.error());
  }
}

IoResult<std::size_t> write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  if (int error = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous); error != 0) {
    return std::unexpected(IoError::from_os(error));
  }
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to consume, so it is left for its own
  // handling.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // Saved at once, since the signal calls below may change errno.
  int write_error = errno;
  if (n < 0 && write_error == EPIPE && !was_pending) {
    sigpending(&pending);
    // If the process ignores SIGPIPE, none becomes pending and sigwait would block forever, hence
    // the test first.
    if (sigismember(&pending, SIGPIPE) == 1) {
      int taken;
      sigwait(&pipe_only, &taken);
    }
  }
  // The old mask returns only after the signal is taken; earlier, unblocking would deliver it.
  if (int error = pthread_sigmask(SIG_SETMASK, &previous, nullptr); error != 0) {
    return std::unexpected(IoError::from_os(error));
  }
  if (n < 0) return std::unexpected(IoError::from_os(write_error));
  return static_cast<std::size_t>(n);
}

IoResult<void> write_line(const SidebandWriter& writer, std::string_view bytes, int cancel_fd) {
  // Held over the whole loop, because a line may need several writes and another thread's bytes
  // must not fall between them.
  auto guard = writer.mutex().lock();
  if (guard.poisoned()) return std::unexpected(IoError(IoErrorKind::Other, "worker sideband writer lock poisoned"));
  const int fd = writer.fd();
  std::string_view rest(bytes);
  while (!rest.empty()) {
    auto ready = poll_with_cancel(fd, POLLOUT, cancel_fd);
    if (!ready) return std::unexpected(ready.error());
    if (ready->cancelled) return std::unexpected(IoError(IoErrorKind::BrokenPipe, "worker sideband writer cancelled"));
    auto written = write_without_sigpipe(fd, rest);
    if (!written) {
      IoErrorKind kind = written.error().kind();
      // Nothing was written, so the same bytes go through the poll again, where a cancel is
      // noticed.
      if (kind == IoErrorKind::Interrupted || kind == IoErrorKind::WouldBlock) continue;
      return std::unexpected(written.error());
    }
    // Without this, a write that makes no progress would repeat endlessly.
    if (*written == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // If 60 of 100 bytes were taken, the next round sends the remaining 40.
    rest.remove_prefix(*written);
  }
  return {};
}

IoResult<void> write_message(const SidebandWriter& writer, const protocol::WorkerMessage& message,
                             int cancel_fd) {
  // The line feed joins the message before the lock is taken, so both go out as one line.
  return write_line(writer, protocol::write_message(message) + "\n", cancel_fd);
}

IoResult<void> write_message(const SidebandWriter& writer, const protocol::ServerMessage& message,
                             int cancel_fd) {
  return write_line(writer, protocol::write_message(message) + "\n", cancel_fd);
}

}  // namespace tarvick::sideband
