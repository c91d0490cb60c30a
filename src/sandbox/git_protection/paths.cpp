#include "sandbox/git_protection/paths.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

/// A path shown longer than this is shortened to its two ends.
constexpr std::size_t kShownLimit = 160;
constexpr std::size_t kShownEnd = 72;

}  // namespace

std::string joined_path(const std::string& directory, std::string_view name) {
  return directory == "/" ? "/" + std::string(name) : directory + "/" + std::string(name);
}

std::string parent_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string resolved_path(const std::string& path) { return runner::walk_links(path).resolved; }

std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string shown_path(std::string_view path) {
  std::string text;
  utf8::decode_lossy(path, text);
  // Each character as it is shown: a cell names what it makes, and a line
  // break or a terminal's control sequence in a name could print a notice
  // of its own, or hide one. The backslash is escaped too, so that no name
  // can pass for an escaped one.
  std::vector<std::string> shown;
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - at);
    std::string_view character(text.data() + at, length);
    at += length;
    std::string unit;
    if (character == "\\") {
      unit = "\\\\";
    } else if (character == "\n") {
      unit = "\\n";
    } else if (character == "\r") {
      unit = "\\r";
    } else if (character == "\t") {
      unit = "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      unit = fmt::format("\\x{:02x}", byte);
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) {
      // U+0080 to U+009F, the second set of control characters (NEL a line
      // break among them).
      unit = fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(character[1]));
    } else if (character == "\u2028" || character == "\u2029") {
      unit = character == "\u2028" ? "\\u{2028}" : "\\u{2029}";
    } else {
      unit = character;
    }
    size += unit.size();
    shown.push_back(std::move(unit));
  }
  std::string joined;
  if (size <= kShownLimit) {
    for (const std::string& unit : shown) joined += unit;
    return joined;
  }
  // Cut between the shown characters, so that neither a character nor an
  // escape is split.
  std::size_t head = 0;
  for (std::size_t i = 0; i < shown.size() && joined.size() + shown[i].size() <= kShownEnd; ++i, ++head) {
    joined += shown[i];
  }
  std::size_t tail = shown.size();
  std::size_t tail_size = 0;
  while (tail > head && tail_size + shown[tail - 1].size() <= kShownEnd) tail_size += shown[--tail].size();
  joined += "\u2026";
  for (std::size_t i = tail; i < shown.size(); ++i) joined += shown[i];
  return joined;
}

}  // namespace tarvick::sandbox::git_protection
