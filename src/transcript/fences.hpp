#pragma once
/// Fenced blocks of the Markdown transcript and the Quarto document.

#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace tarvick::transcript {

/// A fenced block: a run of backticks one longer than the longest run in
/// `content` (at least three), the info string, a line feed, `prefix`, the
/// content unchanged, a line feed when the content is empty or does not end
/// with one, the closing fence and a blank line.
std::string fenced_block(std::string_view info, std::string_view prefix, std::string_view content);

/// A JSON value pretty-printed in a block with the info string "json".
std::string json_block(const json::Value& value);

}  // namespace tarvick::transcript
