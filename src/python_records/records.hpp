#pragma once
/// The Python preparation records: what Python a session asks for and what the
/// host resolved for it. They travel inside protocol messages, in the
/// TARVICK_MANAGED_PYTHON variable and in SSH preparation, always written and
/// read by the same rules (json/record.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"

namespace tarvick::python_records {

/// The packages, interpreter version constraints and index cut-off date that
/// a session wants.
struct PythonRequirementManifest {
  static constexpr std::string_view record_name = "PythonRequirementManifest";
  /// PEP 508 requirements to install into the managed interpreter.
  std::vector<std::string> packages;
  /// Interpreter version constraints, each one or more clauses joined by ",".
  std::vector<std::string> python_version;
  /// Passed unchanged to uv's --exclude-newer.
  std::optional<std::string> exclude_newer;

  static constexpr auto fields() {
    using M = PythonRequirementManifest;
    return std::tuple{json::field("packages", &M::packages),
                      json::field("python_version", &M::python_version, json::Presence::DefaultEmpty),
                      json::field("exclude_newer", &M::exclude_newer, json::Presence::Optional)};
  }
  friend bool operator==(const PythonRequirementManifest&, const PythonRequirementManifest&) = default;
};

/// The hint that a failed import caused a resolution request.
struct PythonImportResolution {
  static constexpr std::string_view record_name = "PythonImportResolution";
  std::string module;        ///< top-level name of the import that failed
  std::string distribution;  ///< the PyPI distribution inferred for it

  static constexpr auto fields() {
    using M = PythonImportResolution;
    return std::tuple{json::field("module", &M::module), json::field("distribution", &M::distribution)};
  }
  friend bool operator==(const PythonImportResolution&, const PythonImportResolution&) = default;
};

/// The worker's request to resolve a managed Python environment.
struct PythonResolveRequest {
  static constexpr std::string_view record_name = "PythonResolveRequest";
  PythonRequirementManifest requirements;
  PythonRequirementManifest retained_requirements;
  std::optional<PythonImportResolution> import_resolution;

  static constexpr auto fields() {
    using M = PythonResolveRequest;
    return std::tuple{json::field("requirements", &M::requirements),
                      json::field("retained_requirements", &M::retained_requirements),
                      json::field("import_resolution", &M::import_resolution, json::Presence::Optional)};
  }
  friend bool operator==(const PythonResolveRequest&, const PythonResolveRequest&) = default;
};

/// The worker's request to pick a Python version only.
struct PythonVersionResolveRequest {
  static constexpr std::string_view record_name = "PythonVersionResolveRequest";
  std::vector<std::string> constraints;

  static constexpr auto fields() {
    return std::tuple{json::field("constraints", &PythonVersionResolveRequest::constraints)};
  }
  friend bool operator==(const PythonVersionResolveRequest&, const PythonVersionResolveRequest&) = default;
};

/// The result of a managed Python resolution.
struct ManagedPython {
  static constexpr std::string_view record_name = "ManagedPython";
  std::string python;  ///< absolute path of the resolved interpreter
  PythonRequirementManifest requirements;

  static constexpr auto fields() {
    return std::tuple{json::field("python", &ManagedPython::python),
                      json::field("requirements", &ManagedPython::requirements)};
  }
  friend bool operator==(const ManagedPython&, const ManagedPython&) = default;
};

/// The canonical form every resolver works on: packages without exact
/// duplicates, "numpy" first and "pandas" second when present, the rest in
/// byte order; version constraints without duplicates in byte order;
/// exclude_newer unchanged.
PythonRequirementManifest canonicalize_manifest(PythonRequirementManifest manifest);

// Readers of one JSON value (object or array form); one error text on failure.
// The value's strings are moved into the record.
std::expected<PythonRequirementManifest, std::string> read_requirement_manifest(json::Value&& value);
std::expected<PythonResolveRequest, std::string> read_resolve_request(json::Value&& value);
std::expected<PythonVersionResolveRequest, std::string> read_version_resolve_request(json::Value&& value);
std::expected<PythonImportResolution, std::string> read_import_resolution(json::Value&& value);
std::expected<ManagedPython, std::string> read_managed_python(json::Value&& value);

/// Compact JSON of a manifest, as carried in TARVICK_MANAGED_PYTHON.
std::string write_requirement_manifest(const PythonRequirementManifest& manifest);
/// A ManagedPython as a JSON value.
json::Value managed_python_to_value(const ManagedPython& managed);

}  // namespace tarvick::python_records
