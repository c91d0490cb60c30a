/*
 * Converts the parser's line and byte positions into half-open byte ranges of the cell text. A
 * table of line starts turns each span into offsets, and a scan past its last byte finds the
 * terminator. Each range's end limits where the next may begin, so the spans must come in order.
 */
#include "worker/cell_segments.hpp"

#include <algorithm>

namespace tarvick::worker::embedded_r {
namespace {

std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::size_t offset_of(const std::vector<std::size_t>& starts, int line, int byte, std::size_t size) {
  const auto index = static_cast<std::size_t>(std::max(line, 1) - 1);
  const std::size_t start = index < starts.size() ? starts[index] : size;
  return std::min(start + static_cast<std::size_t>(std::max(byte, 1) - 1), size);
}

/// After an expression's last token only blanks and a comment can precede
/// its terminator.
std::size_t after_terminator(std::string_view text, std::size_t position) {
  while (position < text.size()) {
    const char c = text[position];
    if (c == '\n' || c == ';') return position + 1;
    // A `;` inside a comment ends nothing, so the scan jumps to the newline.
    if (c == '#') {
      const std::size_t newline = text.find('\n', position);
      return newline == std::string_view::npos ? text.size() : newline + 1;
    }
    ++position;
  }
  return text.size();
}

}  // namespace

std::vector<Segment> cell_segments(std::string_view text, const std::vector<SourceSpan>& spans) {
  const std::vector<std::size_t> starts = line_starts(text);
  std::vector<Segment> segments;
  segments.reserve(spans.size());
  std::size_t previous_end = 0;
  for (const SourceSpan& span : spans) {
    const std::size_t first = offset_of(starts, span.first_line, span.first_byte, text.size());
    const std::size_t last = offset_of(starts, span.last_line, span.last_byte, text.size());
    // Lines between two expressions hold only blanks and comments: the
    // console parses each on its own and starts afresh after it.
    std::size_t begin = previous_end;
    if (first > previous_end) {
      const std::size_t newline = text.rfind('\n', first - 1);
      // An expression on the same line as its predecessor, as in `a; b`, keeps starting at the
      // previous end.
      if (newline != std::string_view::npos && newline + 1 > previous_end) begin = newline + 1;
    }
    // `last` is inclusive, hence the + 1. For "x;\n\n y\n" the segments are {0, 2} and {4, 7}.
    const std::size_t end = std::max(after_terminator(text, std::min(last + 1, text.size())), begin);
    segments.push_back(Segment{begin, end});
    previous_end = end;
  }
  return segments;
}

}  // namespace tarvick::worker::embedded_r
