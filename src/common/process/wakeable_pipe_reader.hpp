#pragma once
/// Reads a pipe until it is woken. Once the wake descriptor becomes readable
/// (for example the exit pipe of the child that writes the pipe), the reader
/// delivers exactly the bytes buffered in the pipe at that moment and then
/// reports the end of the stream, even if a grandchild keeps the pipe open.

#include <cstdint>

#include "common/fd.hpp"
#include "common/process/relay_stdout_reader.hpp"

namespace tarvick::process {

class WakeablePipeReader final : public RelayStdoutReader {
 public:
  /// Owns the pipe's read end; borrows the wake descriptor, which must
  /// outlive the reader.
  WakeablePipeReader(UniqueFd pipe, int wake_fd) : pipe_(std::move(pipe)), wake_fd_(wake_fd) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

  /// Whether the reader has been woken and is draining.
  bool draining() const { return budget_set_; }

 private:
  UniqueFd pipe_;
  int wake_fd_;
  bool budget_set_ = false;
  std::uint64_t budget_ = 0;
};

}  // namespace tarvick::process
