#pragma once
/// The sideband: the private message channel between the relay and the
/// worker, two pipes carrying one compact JSON message per line
/// (ServerMessage from relay to worker, WorkerMessage back). The worker's own
/// standard output and error stay free for what the user's code prints.

#include <memory>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/io_error.hpp"
#include "common/poison.hpp"
#include "protocol/messages.hpp"

namespace tarvick::sideband {

/// Messages longer than this fail rather than grow the buffer without bound;
/// the relay's host applies the same cap to the events they become.
inline constexpr std::size_t kMaxLine = protocol::kMaxLineBytes;

/// The reading half: a frame buffer over a non-blocking descriptor. Used by
/// one thread at a time.
class SidebandReader {
 public:
  explicit SidebandReader(UniqueFd fd, std::size_t max_line = kMaxLine) : fd_(std::move(fd)), max_line_(max_line) {}
  int fd() const { return fd_.get(); }
  bool buffer_empty() const { return buffer_.empty() && !discarding_; }
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

  /// The next complete line without its line end (and one carriage return
  /// before it), or nothing when no whole line is buffered. A message longer
  /// than the cap is consumed and fails with "worker sideband line exceeds
  /// {cap} bytes" (InvalidData).
  IoResult<std::optional<std::string>> take_line();
  /// Appends one read of at most 8192 bytes. End of stream fails with
  /// "worker sideband closed" (nothing buffered) or "worker sideband closed
  /// midway through a frame", both UnexpectedEof; a partial line that is
  /// already longer than the cap fails as in take_line, and the rest of that
  /// line is skipped by the reads that follow.
  IoResult<void> fill_buffer();

 private:
  IoError too_long() const;
  UniqueFd fd_;
  std::size_t max_line_;
  bool discarding_ = false;
  std::string buffer_;
  std::size_t scan_offset_ = 0;
};

/// The writing half: a shared handle to one descriptor and one lock, so that
/// whole lines from different threads never interleave. Copies share both;
/// the descriptor closes with the last copy.
class SidebandWriter {
 public:
  SidebandWriter() = default;
  explicit SidebandWriter(UniqueFd fd) : state_(std::make_shared<State>(std::move(fd))) {}

  /// The lock that every user of the descriptor holds for a whole line.
  PoisonableMutex& mutex() const { return state_->mutex; }
  int fd() const { return state_->fd.get(); }

 private:
  struct State {
    explicit State(UniqueFd descriptor) : fd(std::move(descriptor)) {}
    PoisonableMutex mutex;
    UniqueFd fd;
  };
  std::shared_ptr<State> state_;
};

struct WorkerSideband {
  SidebandReader reader;
  SidebandWriter writer;

  /// Takes both descriptors (closed on failure) and makes them non-blocking.
  static IoResult<WorkerSideband> from_descriptors(UniqueFd read_fd, UniqueFd write_fd);
};

/// Sets or clears close-on-exec.
IoResult<void> set_close_on_exec(int fd, bool on);

/// The worker's receive: blocks until a whole line is there and decodes it.
/// A malformed line fails with InvalidData and is consumed.
IoResult<protocol::ServerMessage> read_message(SidebandReader& reader);

/// Writes one message and its newline under the writer's lock, waiting for
/// room; a readable `cancel_fd` (or -1 for none) fails the write with
/// "worker sideband writer cancelled" (BrokenPipe) before anything more goes out.
IoResult<void> write_message(const SidebandWriter& writer, const protocol::WorkerMessage& message,
                             int cancel_fd = -1);
IoResult<void> write_message(const SidebandWriter& writer, const protocol::ServerMessage& message,
                             int cancel_fd = -1);

/// Writes bytes that end a line (a whole line, or the rest of one whose head
/// went out already) under the writer's lock, as write_message does.
IoResult<void> write_line(const SidebandWriter& writer, std::string_view bytes, int cancel_fd = -1);

/// One write with SIGPIPE blocked for this thread and a SIGPIPE it raised
/// taken back, so a closed pipe is a BrokenPipe error whatever the process's
/// SIGPIPE action.
IoResult<std::size_t> write_without_sigpipe(int fd, std::string_view bytes);

}  // namespace tarvick::sideband
