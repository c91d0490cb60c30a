/*
 * Turns replies into tool results and tool results into JSON, with errors taking the same path as
 * ordinary replies.
 */
#include "server/tool_result.hpp"

#include <variant>

#include "mcp/message.hpp"
#include "output/notices.hpp"
#include "output/preview.hpp"

namespace tarvick::server {

using json::Value;
using mcp::put;

json::Value tool_result_json(const ToolResult& result) {
  json::Array content;
  for (const output::ContentItem& item : result.content) {
    json::Object out;
    if (const auto* text = std::get_if<output::TextContent>(&item)) {
      put(out, "type", Value(json::String::borrowed("text")));
      put(out, "text", Value::string(text->text));
    } else {
      // Anything that is not text is taken to be an image; std::get throws for another
      // alternative, so a new kind of content needs its own branch here.
      const auto& image = std::get<output::ImageContent>(item);
      put(out, "type", Value(json::String::borrowed("image")));
      put(out, "data", Value::string(image.data));
      put(out, "mimeType", Value::string(image.mime_type));
    }
    content.push_back(Value(std::move(out)));
  }
  json::Object out;
  put(out, "content", Value(std::move(content)));
  put(out, "isError", Value(result.is_error));
  return Value(std::move(out));
}

ToolResult render_reply(output::Response reply) {
  ToolResult result;
  result.content = output::preview::render_bounded(reply.preview);
  result.is_error = reply.is_error;
  return result;
}

// Going through render_reply puts the message under the same text budget as a normal reply, and
// is_error comes from the response that error_response builds.
ToolResult error_result(std::string_view message) { return render_reply(output::error_response(message)); }

}  // namespace tarvick::server
