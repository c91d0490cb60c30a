#pragma once
/// Reading the settings records along both roads: from the
/// configuration tree, where a refusal starts with the dotted path of the
/// failing value, and from JSON text, where the JSON reader's line and column
/// end it.

#include "common/error.hpp"
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "settings/target/records.hpp"

namespace tarvick::settings::target {

/// A `Project` from the root of the configuration tree. A refusal reads
/// "{path}: {message}", or just the message when the path is empty.
Result<Project> read_project(const json::Value& root);

/// A `Provider` from one value of the tree (no path in the refusal).
Result<Provider> read_provider(const json::Value& value);

/// A `Target` from one value of the tree, with the path of that value in
/// front of refusals (used for the `target` of a project and in tests).
Result<Target> read_target_value(const json::Value& value, const std::string& path);

/// A `Target` from one JSON value that is part of a larger document (the
/// `target` of an owner start request): refusals carry neither path nor
/// place, the caller adds its own.
Result<Target> read_target_json_value(const json::Value& value);

/// A `Target` from JSON text: refusals carry no path and end with
/// " at line {} column {}" (for a refusal of the typed reading, the place
/// after the document's value).
Result<Target> read_target_json(std::string_view text);

}  // namespace tarvick::settings::target
