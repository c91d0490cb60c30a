#pragma once
// The worker's process-wide sideband, installed once per test process over
// two pipes the tests play the relay on: they write server messages and
// read what the worker sent.

#include <string>

namespace tarvick::worker::testing {

/// Writes one raw line (a newline is added) to the worker's reader.
void send_line(const std::string& line);
/// Everything the worker wrote so far (non-blocking).
std::string take_written();

}  // namespace tarvick::worker::testing
