/*
 * Reads relay events from a stream, one line per event, and writes relay commands as one encoded
 * line each. Unread bytes stay in the EventStream between calls, so a stream must be read through
 * the same one throughout. The writing side keeps nothing between calls.
 */
#include "worker_relay/relay_stream.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "worker_relay/protocol/message_codec.hpp"

namespace tarvick::worker_relay {

IoResult<std::optional<RelayEvent>> read_event_frame(EventStream& s) {
  s.line_.clear();
  bool complete = false;
  while (!complete) {
    // One read may bring several frames: what follows the newline stays in buffer_ for the next
    // call.
    if (s.consumed_ == s.filled_) {
      IoResult<std::size_t> n = s.source_->read(s.buffer_, sizeof s.buffer_);
      if (!n) {
        if (n.error().kind() == IoErrorKind::Interrupted) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      s.filled_ = *n;
      s.consumed_ = 0;
    }
    const char* start = s.buffer_ + s.consumed_;
    std::size_t available = s.filled_ - s.consumed_;
    const void* newline = std::memchr(start, '\n', available);
    std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : available;
    // Checked before appending, so line_ stays bounded. The two extra bytes allow for a CR and LF:
    // max_line bytes with both pass, while max_line + 1 bytes and a lone LF fail only at the exact
    // check below.
    if (s.line_.size() + take > EventStream::max_line + 2) {
      return std::unexpected(IoError(IoErrorKind::InvalidData, "relay stream line exceeds 67108864 bytes"));
    }
    s.line_.append(start, take);
    s.consumed_ += take;
    complete = newline != nullptr;
  }
  // Input that ends before any byte is the ordinary end; a blank line still holds its newline and
  // goes to the decoder.
  if (s.line_.empty()) return std::nullopt;
  if (s.line_.back() != '\n') {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "relay stream closed midway through a frame"));
  }
  std::string_view line(s.line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > EventStream::max_line) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "relay stream line exceeds 67108864 bytes"));
  }
  auto event = read_relay_event(line);
  if (!event) return std::unexpected(IoError(IoErrorKind::InvalidData, std::move(event.error())));
  return std::optional<RelayEvent>(std::move(*event));
}

namespace {

/// Hands each piece straight to the pipe; the first failure stops the rest.
struct PipeSink {
  int fd;
  std::optional<IoError> error;

  void write(std::string_view piece) {
    while (!error && !piece.empty()) {
      // The pipe may take only part: if 4 of 10 bytes go, the loop offers the other 6.
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = IoError::last_os_error();
      } else if (n == 0) {
        error = IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
      } else {
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }
};

}  // namespace

IoResult<void> write_command_frame(int fd, const RelayCommand& command) {
  PipeSink sink{fd, std::nullopt};
  codec::write_message_to(sink, command);
  sink.write("\n");
  if (sink.error) return std::unexpected(*sink.error);
  return {};
}

}  // namespace tarvick::worker_relay
