#pragma once
/// The result of a tool call as the client receives it, and replies turned
/// into results.

#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "output/response.hpp"
#include "output/segments.hpp"

namespace tarvick::server {

struct ToolResult {
  std::vector<output::ContentItem> content;
  bool is_error = false;
};

/// {"content": [...], "isError": ...}; text items {"type": "text", "text"},
/// images {"type": "image", "data", "mimeType"}.
json::Value tool_result_json(const ToolResult& result);

/// A reply rendered within its 8192-byte text budget.
ToolResult render_reply(output::Response reply);

/// An error result holding only `message`.
ToolResult error_result(std::string_view message);

}  // namespace tarvick::server
