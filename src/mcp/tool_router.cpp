/*
 * Keeps tools paired with their routes under unique names, finds either by a linear search, and
 * lists or renders the tools as JSON.
 */
#include "mcp/tool_router.hpp"

#include <algorithm>

namespace tarvick::mcp {

json::Value tool_json(const Tool& tool) {
  json::Object out;
  put(out, "name", json::Value::string(tool.name));
  put(out, "description", json::Value::string(tool.description));
  put(out, "inputSchema", tool.input_schema);
  return json::Value(std::move(out));
}

void ToolRouter::add(Tool tool, Route route) {
  for (Entry& entry : entries_) {
    if (entry.tool.name == tool.name) {
      // Tool and route are replaced together, so a new tool is not left with the old route, and
      // the entry keeps its place.
      entry = Entry{std::move(tool), std::move(route)};
      return;
    }
  }
  entries_.push_back(Entry{std::move(tool), std::move(route)});
}

Tool* ToolRouter::find_tool(std::string_view name) {
  for (Entry& entry : entries_) {
    if (entry.tool.name == name) return &entry.tool;
  }
  return nullptr;
}

const ToolRouter::Route* ToolRouter::find_route(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.tool.name == name) return &entry.route;
  }
  return nullptr;
}

std::vector<const Tool*> ToolRouter::tools() const {
  std::vector<const Tool*> out;
  // The pointers refer to the stored entries, so the sort moves only pointers and leaves the order
  // of registration as it is.
  for (const Entry& entry : entries_) out.push_back(&entry.tool);
  // std::string compares bytewise, a prefix first.
  std::sort(out.begin(), out.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
  return out;
}

}  // namespace tarvick::mcp
