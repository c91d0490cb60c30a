#pragma once
/// Writing the settings records as compact JSON text and as JSON values, as
/// their descriptions (records.hpp) say. The only failure is a path that is
/// not valid UTF-8: "path contains invalid UTF-8 characters".

#include "common/error.hpp"
#include <expected>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "settings/target/records.hpp"

namespace tarvick::settings::target {

/// Appends the compact JSON text of the value to `out`. On failure `out` may
/// hold a partial text.
Result<void> write_target(std::string& out, const Target& target);
Result<void> write_transport(std::string& out, const Transport& transport);
Result<void> write_compute(std::string& out, const Compute& compute);
Result<void> write_build(std::string& out, const Build& build);
Result<void> write_mount(std::string& out, const Mount& mount);

/// A `Target` as compact JSON text.
Result<std::string> target_to_json(const Target& target);

/// JSON values with the same keys in the same order.
json::Value transport_to_value(const Transport& transport);
Result<json::Value> build_to_value(const Build& build);
Result<json::Value> mount_to_value(const Mount& mount);

}  // namespace tarvick::settings::target

namespace tarvick::settings::target {

/// The mounts of a Docker Sandbox target as an array value; the first
/// failing element ends the list.
Result<json::Value> mounts_to_value(const std::vector<Mount>& mounts);

}  // namespace tarvick::settings::target
