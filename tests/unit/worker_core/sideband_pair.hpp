#pragma once
// The worker's process-wide sideband, installed once per test process over
// two pipes the tests play the relay on: they write server messages and
// read what the worker sent.

#include <functional>
#include <string>

namespace tarvick::worker_core::testing {

/// Writes one raw line (a newline is added) to the worker's reader.
void send_line(const std::string& line);
/// Everything the worker wrote so far (non-blocking).
std::string take_written();
/// Runs `body` on another thread while reading what the worker writes, for
/// writes larger than the pipe holds; returns everything written until
/// `body` ended.
std::string take_written_during(const std::function<void()>& body);
/// Gives the sideband's process-wide state the value a fresh process has:
/// the recorded failure taken, console text an earlier test left collected
/// (or the start of a character waiting for its end) sent and discarded with
/// everything else written, and deferred server messages dropped. A test
/// that looks at what is written starts here, so what an earlier test left
/// never shows up in its messages.
void start_quiet();

}  // namespace tarvick::worker_core::testing
