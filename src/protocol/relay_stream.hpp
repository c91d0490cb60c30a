#pragma once
/// The server's end of the relay stream: relay commands written onto the
/// relay's standard input, relay events read from its standard output.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/process/relay_stdout_reader.hpp"
#include "protocol/messages.hpp"

namespace tarvick::protocol {

/// The reading state of one relay's output, owned by the thread that reads it.
/// The buffers are reused from line to line, so a steady stream of events
/// allocates only when a line is longer than any before it, up to
/// `kKeptCapacity`: a line buffer grown past that is let go once its line is
/// read, so one long line does not stay resident for the stream's life.
class EventStream {
 public:
  /// Lines longer than this fail the stream rather than grow without bound.
  static constexpr std::size_t kMaxLine = kMaxLineBytes;
  /// Far above the relay's own events, whose output comes in pieces of at
  /// most 8 KiB.
  static constexpr std::size_t kKeptCapacity = 1u << 20;

  explicit EventStream(std::unique_ptr<process::RelayStdoutReader> source) : source_(std::move(source)) {}

 private:
  friend IoResult<std::optional<RelayEvent>> read_event_frame(EventStream& stream);
  std::unique_ptr<process::RelayStdoutReader> source_;
  std::string line_;
  char buffer_[8192];
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
};

/// The next event; nothing at a clean end of the stream (before any byte of a
/// line); an error when the stream ends inside a line ("relay stream closed
/// midway through a frame"), when a line exceeds EventStream::kMaxLine, when
/// the source fails, or (kind InvalidData) when a line is not a RelayEvent.
/// A line costs a small multiple of its length whatever it holds: the
/// reading builds only what the event's fields can hold.
IoResult<std::optional<RelayEvent>> read_event_frame(EventStream& stream);

/// One command's line, line feed included.
std::string command_line(const RelayCommand& command);

/// Writes one command and its line feed to the relay's standard input: the
/// line is built first and handed over whole, waiting on a full non-blocking
/// pipe, so it never goes out in pieces that another writer could split.
IoResult<void> write_command_frame(int fd, const RelayCommand& command);

/// A relay's standard input shared by several writing threads: each line is
/// written whole under the lock, whatever its length.
struct CommandWriter {
  int fd = -1;
  std::mutex mutex;
};
IoResult<void> write_command_frame(CommandWriter& writer, const RelayCommand& command);

}  // namespace tarvick::protocol
