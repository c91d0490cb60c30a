#pragma once
/// The tools a server offers: each a tool record (name, description, input
/// schema) with the route that answers its calls.

#include <functional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "mcp/message.hpp"
#include "mcp/session.hpp"

namespace tarvick::mcp {

struct Tool {
  std::string name;
  std::string description;
  /// A JSON Schema object.
  json::Value input_schema;
};

/// The tool as listed: {"name", "description", "inputSchema"}.
json::Value tool_json(const Tool& tool);

class ToolRouter {
 public:
  /// Answers one "tools/call" of the tool.
  using Route = std::function<Outcome(Request& request, RequestContext& context)>;

  /// `route` is empty for a tool whose calls the server runs itself; the
  /// tool is listed all the same.
  void add(Tool tool, Route route);
  /// The tool and route under exactly this name, or null.
  Tool* find_tool(std::string_view name);
  const Route* find_route(std::string_view name) const;
  /// The tools sorted by name, bytewise.
  std::vector<const Tool*> tools() const;

 private:
  struct Entry {
    Tool tool;
    Route route;
  };
  std::vector<Entry> entries_;
};

}  // namespace tarvick::mcp
