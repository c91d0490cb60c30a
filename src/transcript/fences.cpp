/*
 * Wraps text in Markdown code blocks whose backtick fences are longer than any backtick run
 * inside, so the content cannot close its block early.
 */
#include "transcript/fences.hpp"

#include <algorithm>

#include "common/json/writer.hpp"

namespace tarvick::transcript {

// A longest run of 3 gives a fence of 4; runs of 0 to 2 give the minimum of 3.
std::size_t fence_length(std::string_view content) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::max<std::size_t>(3, longest + 1);
}

std::string block_opening(std::size_t fence, std::string_view info, std::string_view prefix) {
  std::string opening(fence, '`');
  opening += info;
  opening += "\n";
  opening += prefix;
  return opening;
}

std::string fenced_block(std::string_view info, std::string_view prefix, std::string_view content) {
  const std::size_t fence = fence_length(content);
  std::string block = block_opening(fence, info, prefix);
  block += content;
  // The closing fence must start its own line.
  if (content.empty() || content.back() != '\n') block += "\n";
  block.append(fence, '`');
  block += "\n\n";
  return block;
}

std::string json_block(const json::Value& value) { return fenced_block("json", "", json::to_pretty_string(value)); }

}  // namespace tarvick::transcript
