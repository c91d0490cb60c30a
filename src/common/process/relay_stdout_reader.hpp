#pragma once
/// The byte source of a relay's standard output on the server side: a pipe
/// from a local relay, or the launch stream of a relay on a target.

#include <cstddef>

#include "common/io_error.hpp"

namespace tarvick::process {

class RelayStdoutReader {
 public:
  virtual ~RelayStdoutReader() = default;
  /// Places up to `size` bytes in `buffer`; 0 means the end of the stream. A
  /// failure of kind Interrupted may be repeated by the caller.
  virtual IoResult<std::size_t> read(char* buffer, std::size_t size) = 0;
};

}  // namespace tarvick::process
