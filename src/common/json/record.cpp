/*
 * Turns JSON values, either built or kept as checked text, into plain C++ fields, and reports each
 * mismatch as one error text. The readers check the kind first, then the range or name, and assign
 * the output only after success, so a failed read leaves the caller's field as it was. Overloads
 * taking a mutable value move strings and members out of it, so that value is spent afterwards.
 * The templates in the header choose among these readers by field type. For a tagged choice, they
 * first have the tag split from the content, then read the content as a record of the chosen
 * alternative.
 */
#include "common/json/record.hpp"

#include <iterator>

#include <fmt/format.h>


namespace tarvick::json {

// The mark is the length before the dot is added, so leaving drops both the dot and the key:
// "target" plus "command" gives "target.command" with mark 6, and resizing to 6 restores "target".
// Marks must be released in reverse order of entry.
std::size_t Path::enter_key(std::string_view key) {
  std::size_t mark = text_.size();
  if (!text_.empty()) text_.push_back('.');
  text_.append(key);
  return mark;
}

std::size_t Path::enter_index(std::size_t index) {
  std::size_t mark = text_.size();
  text_ += fmt::format("[{}]", index);
  return mark;
}

Status read_string_field(Value& value, std::string& out) {
  if (!value.is(Kind::String)) return std::unexpected(invalid_type(describe(value), "a string"));
  out = std::move(value.string_ref()).take();
  return {};
}

Status read_path_field(Value& value, std::string& out) {
  if (!value.is(Kind::String)) return std::unexpected(invalid_type(describe(value), "path string"));
  out = std::move(value.string_ref()).take();
  return {};
}

Status read_field(Value& v, Object& out, Path*) {
  if (!v.is(Kind::Object)) return std::unexpected(invalid_type(describe(v), "a map"));
  out = std::move(v.as_object());
  return {};
}

// A Signed number is refused whatever its amount, but as an invalid value rather than an invalid
// type, because it is still an integer.
Status read_u64_field(const Value& value, std::uint64_t& out) {
  switch (value.kind()) {
    case Kind::Unsigned:
      out = value.as_unsigned();
      return {};
    case Kind::Signed:
      return std::unexpected(invalid_value(describe(value), "u64"));
    default:
      return std::unexpected(invalid_type(describe(value), "u64"));
  }
}

Status read_u32_field(const Value& value, std::uint32_t& out) {
  switch (value.kind()) {
    case Kind::Unsigned:
      // The range test must precede the cast, which would otherwise wrap 4294967296 to 0.
      if (value.as_unsigned() > UINT32_MAX) return std::unexpected(invalid_value(describe(value), "u32"));
      out = static_cast<std::uint32_t>(value.as_unsigned());
      return {};
    case Kind::Signed:
      return std::unexpected(invalid_value(describe(value), "u32"));
    default:
      return std::unexpected(invalid_type(describe(value), "u32"));
  }
}

Status read_bool_field(const Value& value, bool& out) {
  if (!value.is(Kind::Boolean)) return std::unexpected(invalid_type(describe(value), "a boolean"));
  out = value.as_bool();
  return {};
}

Status read_i32_field(const Value& value, std::int32_t& out) {
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.as_unsigned() > static_cast<std::uint64_t>(INT32_MAX)) {
        return std::unexpected(invalid_value(describe(value), "i32"));
      }
      out = static_cast<std::int32_t>(value.as_unsigned());
      return {};
    case Kind::Signed:
      // Only the lower bound is tested here, so this branch relies on Signed never holding a
      // number above INT32_MAX; larger positive numbers are expected to arrive as Unsigned.
      if (value.as_signed() < INT32_MIN) return std::unexpected(invalid_value(describe(value), "i32"));
      out = static_cast<std::int32_t>(value.as_signed());
      return {};
    default:
      return std::unexpected(invalid_type(describe(value), "i32"));
  }
}

// The list is built aside and moved into `out` at the end. If the third item is not a string,
// `out` keeps its old content, but the first two strings have already been moved out of `value`.
Status read_string_list_field(Value& value, std::vector<std::string>& out) {
  if (!value.is(Kind::Array)) return std::unexpected(invalid_type(describe(value), "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.as_array().size());
  for (Value& item : value.as_array()) {
    std::string text;
    if (auto r = read_string_field(item, text); !r) return r;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

Status read_string_list_field(RawValue& raw, std::vector<std::string>& out) {
  Reader reader(raw.text);
  if (reader.peek_nonblank() != '[') {
    // Text that is not an array goes through the overload for built values, so the refusal has the
    // same wording in both forms.
    auto value = shallow_value(raw);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_string_list_field(*value, out);
  }
  // This test comes before the reserve below, so an oversized count never becomes an allocation.
  if (raw.elements > kMaxStringListEntries) {
    return std::unexpected(invalid_length(raw.elements, fmt::format("at most {} strings", kMaxStringListEntries)));
  }
  reader.bump();
  std::vector<std::string> list;
  list.reserve(raw.elements);
  bool first = true;
  for (;;) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The quote is only peeked at first, because describe_next has to start on the element's first
    // byte; once it is known to be a string, the quote is consumed, as read_string_body_into
    // requires.
    if (reader.peek_nonblank() != '"') {
      auto found = reader.describe_next();
      if (!found) return std::unexpected(std::move(found.error()));
      return std::unexpected(invalid_type(*found, "a string"));
    }
    reader.bump();
    if (auto r = reader.read_string_body_into(list.emplace_back()); !r) return std::unexpected(std::move(r.error()));
  }
  out = std::move(list);
  return {};
}

Status read_optional_string_field(Value& value, std::optional<std::string>& out) {
  if (value.is(Kind::Null)) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = read_string_field(value, text); !r) return r;
  out = std::move(text);
  return {};
}

namespace {

// The position found doubles as the enumerator's value or the variant's alternative index in the
// callers, so the order of `names` matters.
std::expected<std::size_t, std::string> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace

std::expected<std::size_t, std::string> read_unit_variant_field(const Value& value,
                                                                std::span<const std::string_view> names,
                                                                bool empty_map_is_unit) {
  if (value.is(Kind::String)) return variant_index(value.as_string(), names);
  if (!value.is(Kind::Object)) return std::unexpected(invalid_type(describe(value), "string or map"));
  const Object& members = value.as_object();
  if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  // The name is resolved before its value is looked at, so {"nope":5} fails for the unknown name
  // and not for the 5.
  auto index = variant_index(members[0].key.view(), names);
  if (!index) return index;
  const Value& unit = members[0].value;
  bool is_unit = unit.is(Kind::Null) || (empty_map_is_unit && unit.is(Kind::Object) && unit.as_object().empty());
  if (!is_unit) return std::unexpected(invalid_type(describe(unit), "unit"));
  return index;
}

std::expected<std::size_t, std::string> read_unit_variant_field(const RawValue& raw,
                                                                std::span<const std::string_view> names) {
  if (!raw.text.starts_with('{')) {
    auto value = shallow_value(raw);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_unit_variant_field(*value, names, true);
  }
  // Exactly one member is required before the payload is read, which is what makes members[0]
  // valid below; keeping one member is then enough.
  if (raw.elements != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  auto member = read_raw_payload(raw, 1);
  if (!member) return std::unexpected(std::move(member.error()));
  auto index = variant_index(member->members[0].key.view(), names);
  if (!index) return index;
  const RawValue& unit = member->members[0].value;
  // An object with no elements counts as a unit even with blanks between its braces, since the
  // count is compared and not the text.
  bool is_unit = unit.text == "null" || (unit.text.starts_with('{') && unit.elements == 0);
  if (!is_unit) return std::unexpected(invalid_type(describe(unit), "unit"));
  return index;
}

namespace detail {
namespace {

std::expected<std::size_t, std::string> read_kind(const Value& tag, std::span<const std::string_view> kinds) {
  if (!tag.is(Kind::String)) return std::unexpected(invalid_type(describe(tag), "variant identifier"));
  return variant_index(tag.as_string(), kinds);
}

}  // namespace

// The value must already be an object or an array; the caller refuses other kinds. The tag may
// stand anywhere in an object: {"a":1,"kind":"x","b":2} yields the index of "x" and the content
// {"a":1,"b":2}, in the original order. Members are moved out during the scan, so the source is
// spent even when a later step fails.
std::expected<TaggedContent, std::string> split_tag(Value& value, std::span<const std::string_view> kinds,
                                                    Path* path) {
  if (value.is(Kind::Object)) {
    std::optional<std::size_t> index;
    Object content;
    for (Member& member : value.as_object()) {
      if (member.key.view() != kKindKey) {
        content.push_back(std::move(member));
        continue;
      }
      if (index) return std::unexpected(duplicate_field(kKindKey));
      std::size_t mark = path ? path->enter_key(kKindKey) : 0;
      auto found = read_kind(member.value, kinds);
      // Returning without leaving the path is deliberate in effect: it still ends in the tag's
      // key, which tells the caller where the failure lies.
      if (!found) return std::unexpected(std::move(found.error()));
      if (path) path->leave(mark);
      index = *found;
    }
    if (!index) return std::unexpected(missing_field(kKindKey));
    return TaggedContent{*index, Value(std::move(content))};
  }
  Array& items = value.as_array();
  if (items.empty()) return std::unexpected(missing_field(kKindKey));
  std::size_t mark = path ? path->enter_index(0) : 0;
  auto found = read_kind(items[0], kinds);
  if (!found) return std::unexpected(std::move(found.error()));
  if (path) path->leave(mark);
  // Dropping the tag shifts the elements down by one, so ["x",7,8] becomes [7,8] and the
  // alternative's first declared field is at index 0. An array holding only the tag gives empty
  // content.
  Array content(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
  return TaggedContent{*found, Value(std::move(content))};
}

}  // namespace detail

}  // namespace tarvick::json
