#pragma once
/// The configuration tree (`ConfigValue`): the JSON value of the JSON layer,
/// whose objects serve as insertion-ordered mappings with unique keys. Helpers
/// to look keys up, insert them (a replaced key keeps its place) and merge an
/// overlay into a tree.

#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace tarvick::config {

using ConfigValue = json::Value;
using Mapping = json::Object;

/// Deeper nesting of sequences and mappings is refused, in the file and in
/// inline values alike (the JSON reader's bound).
inline constexpr int kMaxNesting = 127;

/// The value under `key`, or null.
ConfigValue* find(Mapping& mapping, std::string_view key);

/// Inserts or replaces: a key already present keeps its place and takes the
/// new value; a new key goes to the end.
void insert(Mapping& mapping, std::string key, ConfigValue value);

/// An empty mapping value.
ConfigValue empty_mapping();

/// A mapping with exactly that one entry.
ConfigValue single_entry_mapping(std::string key, ConfigValue value);

/// Merges the overlay into the target in place: when
/// either is not a mapping the target becomes the overlay; otherwise every
/// overlay entry in its order is merged into the target's value for that key,
/// a new key being appended first with null.
void merge_values(ConfigValue& target, ConfigValue overlay);

}  // namespace tarvick::config
