/*
 * Looks up, inserts and merges entries of the configuration tree. Mappings are scanned linearly,
 * and a new key is looked up before it is appended, which keeps keys unique and in order.
 */
#include "config/value.hpp"

#include <utility>

namespace tarvick::config {

// The result points into the mapping itself; do not keep it across an append.
ConfigValue* find(Mapping& mapping, std::string_view key) {
  for (json::Member& member : mapping) {
    if (member.key.view() == key) return &member.value;
  }
  return nullptr;
}

void insert(Mapping& mapping, std::string key, ConfigValue value) {
  if (ConfigValue* existing = find(mapping, key)) {
    *existing = std::move(value);
    return;
  }
  mapping.push_back(json::Member{json::String::owned(std::move(key)), std::move(value)});
}

ConfigValue empty_mapping() { return ConfigValue(Mapping{}); }

ConfigValue single_entry_mapping(std::string key, ConfigValue value) {
  Mapping mapping;
  mapping.push_back(json::Member{json::String::owned(std::move(key)), std::move(value)});
  return ConfigValue(std::move(mapping));
}

void merge_values(ConfigValue& target, ConfigValue overlay) {
  // Only two mappings are combined. A list is replaced whole, and an overlay of null overwrites
  // what was there.
  if (!target.is(json::Kind::Object) || !overlay.is(json::Kind::Object)) {
    target = std::move(overlay);
    return;
  }
  Mapping& mapping = target.as_object();
  for (json::Member& entry : overlay.as_object()) {
    ConfigValue* slot = find(mapping, entry.key.view());
    if (slot == nullptr) {
      mapping.push_back(json::Member{json::String::owned(std::string(entry.key.view())), ConfigValue()});
      slot = &mapping.back().value;
    }
    // Recursion keeps siblings: {a: {x: 1}} merged with {a: {y: 2}} gives {a: {x: 1, y: 2}}. For a
    // key just appended the slot is null, so the call simply stores the overlay's value.
    merge_values(*slot, std::move(entry.value));
  }
}

}  // namespace tarvick::config
