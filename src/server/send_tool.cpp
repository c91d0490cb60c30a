/*
 * Assembles the `send` tool record from the fixed description and the cached argument schema, then
 * fits the schema to this server. The schema is copied first, and the edits touch only the copy,
 * so each call starts again from the full set of properties. The shape of the schema is checked
 * before it is edited, and a mismatch throws `InvariantViolation` since it can only come from the
 * program itself. `control` is narrowed first and whole properties are removed last, because
 * removal may move the members that earlier pointers refer to.
 */
#include "server/send_tool.hpp"

#include <algorithm>

#include "common/poison.hpp"
#include "server/send_schema.hpp"
#include "server/send_texts.hpp"

namespace tarvick::server {
namespace {

using json::Kind;
using json::Value;

// Gives the first member with this key, or null if there is none. The pointer leads into the
// object's own storage, so use it only until members are added to or removed from that object.
Value* find_member(json::Object& object, std::string_view key) {
  for (json::Member& m : object) {
    if (m.key.view() == key) return &m.value;
  }
  return nullptr;
}

// Removes every member with this key; an absent key is not an error and leaves the object as it
// was.
void remove_member(json::Object& object, std::string_view key) {
  std::erase_if(object, [&](const json::Member& m) { return m.key.view() == key; });
}

}  // namespace

mcp::Tool send_tool(const EnabledLanguages& languages, bool dynamic_resolution, std::string_view target_paragraph) {
  mcp::Tool tool;
  tool.name = "send";
  // The paragraph is joined after a blank line and copied into the description, so the caller's
  // view need not outlive this call. An empty paragraph would leave the two line breaks at the
  // end.
  tool.description = std::string(texts::kBaseDescription) + "\n\n" + std::string(target_paragraph);
  // The source is a const reference to the shared static, so this assignment cannot move out of
  // it. Binding a reference here instead of copying would not allow the edits below.
  tool.input_schema = send_arguments_schema();
  if (!tool.input_schema.is(Kind::Object)) throw InvariantViolation("Invalid input schema for `SendArguments`");
  Value* properties = find_member(tool.input_schema.as_object(), "properties");
  if (properties == nullptr || !properties->is(Kind::Object)) {
    throw InvariantViolation("send schema must have object properties");
  }
  json::Object& members = properties->as_object();
  Value* control = find_member(members, "control");
  if (control == nullptr || !control->is(Kind::Object)) {
    throw InvariantViolation("send control schema must be an object");
  }
  // Clients that reject a nullable enumeration get a plain one; null stays
  // accepted by the reader.
  if (Value* type = find_member(control->as_object(), "type")) {
    *type = Value(json::String::borrowed("string"));
  } else {
    mcp::put(control->as_object(), "type", Value(json::String::borrowed("string")));
  }
  // Looked up only after `type` is settled, as the `put` above may have added a member to the same
  // object. The list `["interrupt", "restart", null]` becomes `["interrupt", "restart"]`, in step
  // with the plain string type.
  if (Value* values = find_member(control->as_object(), "enum"); values != nullptr && values->is(Kind::Array)) {
    std::erase_if(values->as_array(), [](const Value& v) { return v.is(Kind::Null); });
  }
  // From here on `control` must not be used: it points into `members`, and erasing a property may
  // shift the ones after it.
  if (!languages.r) remove_member(members, "r");
  if (!languages.python) remove_member(members, "python");
  if (!languages.sql) remove_member(members, "sql");
  // `additionalProperties` stays false in the copy, so without dynamic resolution a call that
  // still carries `requirements` does not match the advertised schema.
  if (!dynamic_resolution) remove_member(members, "requirements");
  return tool;
}

}  // namespace tarvick::server
