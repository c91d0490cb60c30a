/*
 * Frames relay messages as lines: events are cut out of 8192-byte reads and decoded, commands are
 * encoded and written with a line feed. Bytes read past one line feed stay in the EventStream for
 * the next call, so several events from one read come out one per call, in order.
 */
#include "protocol/relay_stream.hpp"

#include "common/fd.hpp"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tarvick::protocol {

IoResult<std::optional<RelayEvent>> read_event_frame(EventStream& s) {
  // Runs on every return, errors included. The swap frees the memory, which clear() would keep.
  struct GiveBack {
    std::string& line;
    ~GiveBack() {
      if (line.capacity() > EventStream::kKeptCapacity) std::string().swap(line);
    }
  } give_back{s.line_};
  s.line_.clear();
  bool complete = false;
  while (!complete) {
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
    // The 2 leaves room for "\r\n" after a line of exactly kMaxLine bytes. A line of kMaxLine + 1
    // bytes ended by "\n" alone also passes here, and fails the exact test made once the ending is
    // stripped.
    if (s.line_.size() + take > EventStream::kMaxLine + 2) {
      return std::unexpected(IoError(IoErrorKind::InvalidData, "relay stream line exceeds 67108864 bytes"));
    }
    s.line_.append(start, take);
    s.consumed_ += take;
    complete = newline != nullptr;
  }
  // Empty only when the stream ended before any byte: a blank line still holds its '\n' and goes
  // on to the decoder.
  if (s.line_.empty()) return std::nullopt;
  if (s.line_.back() != '\n') {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "relay stream closed midway through a frame"));
  }
  std::string_view line(s.line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > EventStream::kMaxLine) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "relay stream line exceeds 67108864 bytes"));
  }
  auto event = read_relay_event(line);
  if (!event) return std::unexpected(IoError(IoErrorKind::InvalidData, std::move(event.error())));
  return std::optional<RelayEvent>(std::move(*event));
}

std::string command_line(const RelayCommand& command) {
  std::string line = write_message(command);
  line.push_back('\n');
  return line;
}

IoResult<void> write_command_frame(int fd, const RelayCommand& command) {
  // The whole line goes out in as few writes as the pipe allows: a line of
  // at most PIPE_BUF bytes in one, so writers sharing the pipe never mix
  // their lines, and a full non-blocking pipe is waited on, never left
  // holding half a line.
  return write_fully(fd, command_line(command));
}

IoResult<void> write_command_frame(CommandWriter& writer, const RelayCommand& command) {
  // Held across the write, since a line longer than PIPE_BUF may take several.
  std::lock_guard lock(writer.mutex);
  return write_command_frame(writer.fd, command);
}

}  // namespace tarvick::protocol
