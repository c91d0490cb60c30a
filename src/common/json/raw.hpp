#pragma once
/// Reading from checked text (RawValue, reader.hpp): what a caller that has
/// checked a whole value reads of it afterwards, as far as it needs and no
/// further. Building a JSON value costs one `Value` (64 bytes) per value in
/// it, thirty times the text of a long list of small numbers; so here only
/// scalars and strings are built, whose cost follows their own text, and of a
/// container only as many members are kept as the caller can look at.
///
/// The text must have been checked: reading it again cannot fail then, and
/// the failures these functions pass on never happen in practice.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"

namespace tarvick::json {

/// A member of an object (or, with an empty key, an element of an array)
/// whose value was only checked.
struct RawMember {
  String key;
  RawValue value;
};

/// An object's members or an array's elements as checked text: the first
/// ones, as many as the reader was told to keep, and how many there were in
/// all. A record's fields are read from here (record.hpp) without building a
/// general value for a list of strings, which is what large messages hold.
struct RawPayload {
  bool object = true;
  std::vector<RawMember> members;
  std::size_t count = 0;

  /// Counts a member, and keeps it while fewer than `keep` are kept.
  void add(RawMember member, std::size_t keep) {
    ++count;
    if (members.size() < keep) members.push_back(std::move(member));
  }
};

/// The value of a scalar or a string in full; an array or an object comes
/// back empty, its contents not built. A reader that takes a scalar refuses
/// a container by its kind alone, so this is all it needs to see.
ReadResult<Value> shallow_value(const RawValue& raw);

/// What a value is in a failure, as describe() says it ("sequence", "map",
/// "integer `7`"...), without building a container.
std::string describe(const RawValue& raw);

/// The members of an object or the elements of an array (the text must be
/// one), the first `keep` of them kept.
ReadResult<RawPayload> read_raw_payload(const RawValue& raw, std::size_t keep);

/// The first member under each of `keys` in an object's text (left unset for
/// a key that is absent; `found` holds one slot per key); true when the
/// object also has members under other keys. Nothing else is kept, however
/// many members the object has.
ReadResult<bool> first_members(const RawValue& object, std::span<const std::string_view> keys,
                               std::span<std::optional<RawValue>> found);

}  // namespace tarvick::json
