#pragma once
/// Fenced blocks of the Markdown transcript and the Quarto document.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace tarvick::transcript {

/// The backticks that fence `content`: one more than its longest run of
/// them, at least three.
std::size_t fence_length(std::string_view content);

/// How a fenced block opens: `fence` backticks, the info string, a line feed
/// and `prefix`. The rest of the block depends on the content alone.
std::string block_opening(std::size_t fence, std::string_view info, std::string_view prefix);

/// A fenced block: its opening with the fence `content` needs, the content
/// unchanged, a line feed when the content is empty or does not end with
/// one, the closing fence and a blank line.
std::string fenced_block(std::string_view info, std::string_view prefix, std::string_view content);

/// A JSON value pretty-printed in a block with the info string "json".
std::string json_block(const json::Value& value);

}  // namespace tarvick::transcript
