#pragma once
/// A one-line terminal model between worker text and the preview: carriage
/// returns and backspaces rewrite the current line, and an overlong line
/// keeps only its first and its latest 8192 bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/segments.hpp"

namespace tarvick::output::terminal {

/// The unfinished current line. Every cut falls on a character boundary.
struct TerminalLine {
  TerminalLine();

  /// The first bytes of the line, at most 8192.
  std::string head;
  /// The latest bytes after the head; its buffer stays at 16384 bytes.
  std::string tail;
  /// The visible tail is tail[tail_start..], at most 8192 bytes.
  std::size_t tail_start = 0;
  /// Bytes of the line between head and visible tail.
  std::uint64_t omitted = 0;
  bool head_full = false;
  bool carriage_return_pending = false;
  /// A "\r" was followed by "\b": the next text still replaces the line.
  bool replace_pending = false;

  std::string_view visible_tail() const { return std::string_view(tail).substr(tail_start); }
};

inline constexpr std::size_t kHeadCapacity = 8192;
inline constexpr std::size_t kVisibleTailCapacity = 8192;
inline constexpr std::size_t kTailBufferCapacity = 16384;

/// Feeds decoded text: "\r", "\b" and "\n" act on the line, a finished line
/// goes to the preview with its ending ("\r\n" when a "\r" came right before).
void write_text(TerminalLine& line, std::string_view text, Preview& preview);

/// Hands the unfinished line to the preview as it stands and empties it.
void flush_line(TerminalLine& line, Preview& preview);

}  // namespace tarvick::output::terminal
