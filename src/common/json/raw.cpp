/*
 * Reads checked text again with a fresh Reader and keeps just what the caller asked for. The two
 * container functions step through members with next_key or next_element and then skip_value,
 * which hands back each value as a slice of the text. Those slices point into the text given, so
 * it must outlive them.
 */
#include "common/json/raw.hpp"

#include "common/json/describe.hpp"

namespace tarvick::json {

ReadResult<Value> shallow_value(const RawValue& raw) {
  // The first byte decides, as skip_value starts its slices after the blanks.
  if (raw.text.starts_with('[')) return Value(Array{});
  if (raw.text.starts_with('{')) return Value(Object{});
  // Copy makes a string own its bytes, so the value may outlive the text.
  Reader reader(raw.text, Strings::Copy);
  return reader.read_value();
}

std::string describe(const RawValue& raw) {
  auto value = shallow_value(raw);
  return value ? describe(*value) : std::string("value");
}

ReadResult<RawPayload> read_raw_payload(const RawValue& raw, std::size_t keep) {
  Reader reader(raw.text);
  RawPayload payload;
  // Anything but a brace is taken for an array.
  payload.object = reader.peek_nonblank() == '{';
  reader.bump();
  bool first = true;
  for (;;) {
    RawMember member;
    if (payload.object) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
      member.key = std::move(**key);
    } else {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    auto value = reader.skip_value();
    if (!value) return std::unexpected(std::move(value.error()));
    member.value = *value;
    payload.add(std::move(member), keep);
  }
  return payload;
}

ReadResult<bool> first_members(const RawValue& object, std::span<const std::string_view> keys,
                               std::span<std::optional<RawValue>> found) {
  Reader reader(object.text);
  if (reader.peek_nonblank() != '{') return false;
  reader.bump();
  bool others = false;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
    auto value = reader.skip_value();
    if (!value) return std::unexpected(std::move(value.error()));
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != (*key)->view()) ++i;
    if (i == keys.size()) {
      others = true;
    } else if (!found[i]) {
      // A repeated key keeps its first value and does not count as another key.
      found[i] = *value;
    }
  }
  return others;
}

}  // namespace tarvick::json
