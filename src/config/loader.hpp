#pragma once
/// Loading the project configuration: the tree of the file and
/// the overrides, the `Project` record, the sandbox provider rules, the
/// managed sandbox keys, the keys (and the `extends`) the native sandbox
/// takes and the validated target.

#include "common/error.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "config/scalar.hpp"
#include "settings/target/records.hpp"

namespace tarvick::config {

inline constexpr std::string_view kOverridesLabel = "configuration with CLI overrides";

struct LoadedProject {
  /// The project's `sandbox` mapping without `provider`, with `extends` added.
  json::Object sandbox_settings;
  /// The validated target; none without one, and for a local host target.
  std::optional<settings::target::Target> target;
  /// Where the configuration came from; none without file and overrides.
  std::optional<std::string> source_label;
  /// Whether the Docker Sandbox compute provider governs the sandbox.
  bool compute_provider = false;
};

/// The project's configuration: `.agents/tarvick/config.yaml` read relative
/// to the current directory, with the overrides applied in order.
Result<LoadedProject> load_project_configuration(const std::vector<std::string>& overrides);

/// A message prefixed with where it came from: "{label}: {message}".
std::string prefix_error_with_source(std::string_view label, std::string_view message);

}  // namespace tarvick::config
