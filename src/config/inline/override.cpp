/*
 * Turns one KEY=VALUE text into nested one-entry mappings and merges them into the tree. Each
 * check comes before the merge, the last step, so a refused override leaves the tree as it was.
 */
#include "config/inline/override.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "config/document.hpp"
#include "config/inline/inline_value.hpp"

namespace tarvick::config {

Result<void> apply_override(ConfigValue& tree, std::string_view text) {
  // The first '=' ends the key, so a value may hold more of them: `a.b=x=y` splits into `a.b` and
  // `x=y`.
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    // Most often a file given where a value belongs (`--config ./x.yaml`).
    return fail(fmt::format(
        "invalid configuration override: expected KEY=VALUE, not '{}' (an override sets one value; the project file "
        "is read from {})",
        text, kConfigurationPath));
  }
  std::string_view key = inline_value::trim(text.substr(0, equals));
  auto refuse = [&](std::string_view message) {
    return fail(fmt::format("invalid configuration override '{}': {}", key, message));
  };
  std::vector<std::string_view> segments = split(key, '.');
  for (std::string_view segment : segments) {
    if (segment.empty()) return refuse("expected a nonempty dotted key");
  }
  auto value = inline_value::parse_value(text.substr(equals + 1));
  if (!value) return refuse(value.error().message());
  ConfigValue wrapped = std::move(*value);
  // Wraps from the innermost segment outwards: `a.b=1` becomes {b: 1}, then {a: {b: 1}}, which has
  // the shape merge_values needs to leave the siblings of `b` alone.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    wrapped = single_entry_mapping(std::string(*it), std::move(wrapped));
  }
  merge_values(tree, std::move(wrapped));
  return {};
}

}  // namespace tarvick::config
