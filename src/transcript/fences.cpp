#include "transcript/fences.hpp"

#include <algorithm>

#include "common/json/writer.hpp"

namespace tarvick::transcript {

std::string fenced_block(std::string_view info, std::string_view prefix, std::string_view content) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string block = fence;
  block += info;
  block += "\n";
  block += prefix;
  block += content;
  if (content.empty() || content.back() != '\n') block += "\n";
  block += fence;
  block += "\n\n";
  return block;
}

std::string json_block(const json::Value& value) { return fenced_block("json", "", json::to_pretty_string(value)); }

}  // namespace tarvick::transcript
