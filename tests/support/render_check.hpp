#pragma once
// Reading a rendered reply back: its text, and whether its kept pieces and
// the counts in its omitted-output notices add up to the input exactly.

#include <regex>
#include <string>
#include <vector>

#include "output/preview.hpp"

namespace tarvick::output::testing {

/// All text items of a rendering, joined.
inline std::string text_of(const std::vector<ContentItem>& items) {
  std::string text;
  for (const ContentItem& item : items) {
    if (auto* t = std::get_if<TextContent>(&item)) text += t->text;
  }
  return text;
}

inline std::size_t images_of(const std::vector<ContentItem>& items) {
  std::size_t n = 0;
  for (const ContentItem& item : items) n += std::holds_alternative<ImageContent>(item);
  return n;
}

/// Walks the rendered text: every piece between omitted-output notices must
/// be the input at the current place, and every notice's count skips exactly
/// the bytes it stands for. Empty when it all adds up, else what went wrong.
inline std::string accounting_fault(const std::string& rendered, const std::string& input) {
  static const std::regex kNotice(R"(\n\[output preview: omitted (\d+) rendered UTF-8 bytes[^\]]*\]\n)");
  std::size_t cursor = 0;
  auto piece_fits = [&](const std::string& piece) {
    if (input.compare(cursor, piece.size(), piece) != 0) return false;
    cursor += piece.size();
    return true;
  };
  std::size_t last = 0;
  for (std::sregex_iterator it(rendered.begin(), rendered.end(), kNotice), end; it != end; ++it) {
    std::string piece = rendered.substr(last, static_cast<std::size_t>(it->position()) - last);
    if (!piece_fits(piece)) return "kept text at input offset " + std::to_string(cursor) + " does not match";
    cursor += std::stoull((*it)[1].str());
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  if (!piece_fits(rendered.substr(last))) return "final kept text at input offset " + std::to_string(cursor) + " does not match";
  if (cursor != input.size()) {
    return "kept and omitted bytes add up to " + std::to_string(cursor) + ", input has " + std::to_string(input.size());
  }
  return {};
}

}  // namespace tarvick::output::testing
