#pragma once
/// One `--config KEY=VALUE` override applied to the configuration tree
///: the dotted key, the inline value, the wrapping and the merge.

#include "common/error.hpp"
#include <string_view>

#include "config/scalar.hpp"

namespace tarvick::config {

/// Applies one override to the tree (a mapping). On failure nothing is
/// merged: "invalid configuration override: expected KEY=VALUE, not '{text}'
/// (an override sets one value; the project file is read from
/// .agents/tarvick/config.yaml)" or "invalid configuration override '{key}':
/// {message}".
Result<void> apply_override(ConfigValue& tree, std::string_view text);

}  // namespace tarvick::config
