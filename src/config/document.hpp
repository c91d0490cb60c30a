#pragma once
/// The project file: YAML text to the configuration tree, with the custom
/// scalar rules and failures that name line and column, and the
/// reading of `.agents/tarvick/config.yaml` with the overrides applied.

#include "common/error.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/scalar.hpp"
#include "config/value.hpp"

namespace tarvick::config {

/// The project file, relative to the current directory: the only one read.
inline constexpr std::string_view kConfigurationPath = ".agents/tarvick/config.yaml";

/// YAML text with exactly one document whose root is a mapping, converted
/// to a mapping value. Failures: the YAML parser's
/// "{} at byte {} line {} column {}", "expected one mapping document", or a
/// conversion failure with its "line {}, column {}: " place.
Result<ConfigValue> parse_document(std::string_view text);

/// A quoted inline token (quotes included) read as a whole YAML text
/// "expected one quoted string" unless it
/// holds exactly one document.
Result<ConfigValue> parse_quoted_scalar(std::string_view token);

/// Reads the file at `path` (looked up without following a final symbolic
/// link) and applies the overrides in order.
/// None when the file is missing and there is no override.
Result<std::optional<ConfigValue>> read_configuration(const std::string& path,
                                                       const std::vector<std::string>& overrides);

}  // namespace tarvick::config
