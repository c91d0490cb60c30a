#pragma once
/// The auxiliary threads of a resolver child: one reader per output pipe and
/// a writer of its standard input. Each is detached, reports once on a
/// channel of its own and closes its descriptor.
///
/// Output is kept bounded: a tool that prints without end must not exhaust
/// the server's memory. The first and the last `kCaptureLimit` bytes are
/// kept; what lies between is replaced by a line that counts it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::resolver::process {

/// Bytes kept from each end of a stream.
inline constexpr std::size_t kCaptureLimit = 1024 * 1024;

/// Keeps the head and the tail of a byte stream.
class BoundedCapture {
 public:
  explicit BoundedCapture(std::size_t limit = kCaptureLimit) : limit_(limit) {}
  void append(std::string_view bytes);
  /// The head, then "\n[... {} bytes omitted ...]\n" and the tail when bytes
  /// were dropped; everything otherwise.
  std::string finish() &&;

 private:
  std::size_t limit_;
  std::string head_;
  std::string tail_;  // a ring of at most limit_ bytes once full
  std::size_t tail_start_ = 0;
  unsigned long long omitted_ = 0;
};

using ReadOutcome = IoResult<std::string>;
/// Nothing when all input was written, or the write error.
using WriteOutcome = std::optional<IoError>;

Channel<ReadOutcome>::Receiver start_pipe_reader(UniqueFd pipe);
Channel<WriteOutcome>::Receiver start_stdin_writer(UniqueFd pipe, std::string input);
/// The stdin result of a child without input.
Channel<WriteOutcome>::Receiver completed_stdin();

/// Text for a message: decoded leniently, trimmed, and at most 4 KiB from
/// each end with the middle counted.
std::string message_detail(std::string_view bytes);

}  // namespace tarvick::resolver::process
