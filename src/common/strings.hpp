#pragma once
/// Small text helpers shared across subsystems.

#include <string_view>
#include <vector>

namespace tarvick {

/// The pieces of `text` between separators, empty ones included: "a::b"
/// gives "a", "", "b"; an empty text gives one empty piece.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

/// The lines of a text, without their line feeds; a final line feed ends the
/// last line rather than starting an empty one, and an empty text has none.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

}  // namespace tarvick
