/*
 * Builds the JSON Schema of the `send` arguments as one `json::Value` tree, from the leaves up.
 * Small helpers return the subschema of one property, with the descriptions taken from the `texts`
 * constants, and `build` hangs them under `properties` in the root object. The result is built on
 * the first call of `send_arguments_schema` and kept in a function-local static that callers see
 * only through a const reference. The key names are a contract with `send_tool`, which finds
 * `properties`, `control`, `type` and `enum` by name and removes properties by name.
 */
#include "server/send_schema.hpp"

#include <string_view>

#include "mcp/message.hpp"
#include "server/send_texts.hpp"

namespace tarvick::server {
namespace {

using json::Value;
using mcp::put;

// Each view that reaches this points into a string literal or a `texts` constant, so its
// characters last as long as the program. Keep it that way: the finished schema lives in a static,
// and a view of a local string would be gone long before it.
Value text(std::string_view s) { return Value(json::String::borrowed(s)); }

// In JSON Schema an array under `type` means that a value may have any one of the listed types, so
// `{"string", "null"}` accepts both a text and an explicit null.
Value types(std::initializer_list<std::string_view> names) {
  json::Array out;
  for (std::string_view name : names) out.push_back(text(name));
  return Value(std::move(out));
}

/// An optional text: a string or null.
Value optional_text(std::string_view description) {
  json::Object out;
  put(out, "type", types({"string", "null"}));
  put(out, "description", text(description));
  return Value(std::move(out));
}

// A value has to satisfy `type` and `enum` together, so null must be allowed by both: dropping it
// from either one would already refuse `"control": null`. `send_tool` narrows both in its own
// copy, which is why the two keys are edited there as a pair.
Value control() {
  json::Object out;
  put(out, "type", types({"string", "null"}));
  put(out, "enum", Value(json::Array{text("interrupt"), text("restart"), Value()}));
  put(out, "description", text(texts::kControl));
  return Value(std::move(out));
}

/// A list of strings of at most 64 entries, empty by default.
Value string_list(std::string_view description, bool limit_length) {
  json::Object items;
  put(items, "type", text("string"));
  // An empty string is refused as an entry, while an empty list is fine.
  put(items, "minLength", Value(std::uint64_t{1}));
  // This bounds the characters of one entry; the `maxItems` of the same number below bounds the
  // entries of the list. With the limit on, a name of 64 characters passes and one of 65 does not.
  if (limit_length) put(items, "maxLength", Value(std::uint64_t{64}));
  json::Object out;
  put(out, "type", text("array"));
  put(out, "items", Value(std::move(items)));
  put(out, "description", text(description));
  // Repeated entries count separately towards the 64, since the schema does not ask for unique
  // items.
  put(out, "maxItems", Value(std::uint64_t{64}));
  // In JSON Schema `default` is an annotation: a validator does not fill in the empty list, so the
  // code that reads the arguments has to treat an absent list as empty by itself.
  put(out, "default", Value(json::Array{}));
  return Value(std::move(out));
}

// No `required` list is given, so any subset of the three lists is valid, down to an empty object;
// null is accepted as well.
Value requirements() {
  json::Object properties;
  // Only DuckDB extension names are limited in length here; the other lists
  // are checked when requirements are validated.
  put(properties, "duckdb", string_list(texts::kRequirementsDuckdb, true));
  put(properties, "r", string_list(texts::kRequirementsR, false));
  put(properties, "python", string_list(texts::kRequirementsPython, false));
  json::Object out;
  put(out, "type", types({"object", "null"}));
  // Without this a misspelt key, such as `pyton`, would pass validation and its packages would be
  // silently ignored by anyone relying on the schema.
  put(out, "additionalProperties", Value(false));
  put(out, "properties", Value(std::move(properties)));
  put(out, "description", text(texts::kRequirements));
  return Value(std::move(out));
}

// Unlike the other properties this one does not accept null: a caller who wants the default leaves
// the key out.
Value timeout() {
  json::Object out;
  put(out, "type", text("integer"));
  // `format` describes the number and is not normally enforced by validators; the `minimum` below
  // is what refuses a negative value. Zero is valid.
  put(out, "format", text("uint64"));
  put(out, "minimum", Value(std::uint64_t{0}));
  put(out, "description", text(texts::kTimeoutMs));
  // The value is in milliseconds, so the advertised default is 60 seconds. It only informs the
  // client; a change here has to be matched where an absent `timeout_ms` is read.
  put(out, "default", Value(std::uint64_t{60000}));
  return Value(std::move(out));
}

// Nothing is listed as required, so `{}` validates. That is the empty `send` with which the base
// description tells clients to poll a running cell.
Value build() {
  json::Object properties;
  put(properties, "r", optional_text(texts::kR));
  put(properties, "python", optional_text(texts::kPython));
  put(properties, "sql", optional_text(texts::kSql));
  // This key has to be present and hold an object, because `send_tool` throws an
  // `InvariantViolation` otherwise. Renaming `r`, `python`, `sql` or `requirements` would fail
  // silently instead: the removal there would match nothing and the property would stay
  // advertised.
  put(properties, "control", control());
  put(properties, "requirements", requirements());
  put(properties, "stdin", optional_text(texts::kStdin));
  put(properties, "timeout_ms", timeout());
  json::Object schema;
  put(schema, "$schema", text("https://json-schema.org/draft/2020-12/schema"));
  put(schema, "title", text("SendArguments"));
  put(schema, "type", text("object"));
  // Because unknown keys are refused, a property that `send_tool` removes becomes invalid input
  // under the schema, not just an undocumented one.
  put(schema, "additionalProperties", Value(false));
  put(schema, "properties", Value(std::move(properties)));
  return Value(std::move(schema));
}

}  // namespace

const json::Value& send_arguments_schema() {
  // The first call runs `build`, and the language makes concurrent first callers wait for it. If
  // `build` throws, the static stays uninitialised and the next call tries again.
  static const Value kSchema = build();
  return kSchema;
}

}  // namespace tarvick::server
