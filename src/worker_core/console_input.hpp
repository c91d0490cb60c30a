#pragma once
/// User input from the worker's standard input (descriptor 0) for R's
/// `readline`, `scan` and the like: a line reader that wakes on SIGINT, and
/// the queue that keeps input an interrupted read had already taken, so that
/// no typed byte is lost.

#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace tarvick::worker_core {

/// Reads at most `length - 1` bytes, ending after the first newline, into
/// `buffer` (NUL-terminated). n > 0 bytes delivered, 0 end of input (the
/// shutdown flag is then set), -1 interrupted; or an error. With
/// `only_what_waits`, returns what it has instead of waiting for more.
Result<int> read_console_line(unsigned char* buffer, int length, bool only_what_waits = false);

/// Whether the last read delivered part of a line (no newline yet) and more
/// input already waits: R asking for the rest of a line longer than its
/// buffer.
bool continues_line_with_input_waiting();

/// A whole line for a reader outside R's console (the Python console
/// service): `input_requested`, then lines read until a newline.
struct Line {
  std::string text;  ///< without its newline
};
struct EndOfInput {};
struct Cancelled {};
using LineResult = std::variant<Line, EndOfInput, Cancelled>;

/// Sends `input_requested` {prompt} and reads one line; `input_received`
/// after a line or the end of input, `input_cancelled` after an interrupt.
/// Every error is recorded as the worker failure and returned.
Result<LineResult> read_line(std::string_view prompt);

/// Puts `bytes` back in front of the queue, and the partial line in front of
/// them, so the next reader sees the unfinished line whole. Returns -1.
Result<int> push_back(std::string_view bytes);

/// Moves a partly delivered line back to the front of the queue.
Result<void> requeue_partial_line();

/// Creates the close-on-exec, non-blocking wake-up pipe; keeps its read end
/// and returns the write end for the SIGINT handler.
Result<int> create_interrupt_wakeup();

/// The wake-up pipe's read end (-1 before it exists), for the idle wait.
int interrupt_wakeup_fd();
/// Reads and drops the wake-up bytes written so far.
void drain_interrupt_wakeup();

}  // namespace tarvick::worker_core
