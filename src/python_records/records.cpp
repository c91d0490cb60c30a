/*
 * Puts requirement manifests into canonical order and converts the preparation records from and to
 * JSON. The readers and writers leave all rules to the field lists declared with the records, and
 * none of them canonicalizes, so a caller that needs the canonical form must ask for it.
 */
#include "python_records/records.hpp"

#include <algorithm>

namespace tarvick::python_records {

namespace {

// `std::unique` drops only adjacent equals, so the sort has to come first.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

PythonRequirementManifest canonicalize_manifest(PythonRequirementManifest manifest) {
  // std::string compares bytes as unsigned char, which is byte order.
  sort_unique(manifest.packages);
  // Only exact names are moved; "numpy>=2" stays in byte order. {"arrow", "numpy", "pandas"}
  // becomes {"numpy", "arrow", "pandas"}, then, with `front` one further, {"numpy", "pandas",
  // "arrow"}. `std::rotate` keeps the order of the rest.
  static constexpr std::string_view kPriority[] = {"numpy", "pandas"};
  auto front = manifest.packages.begin();
  for (std::string_view name : kPriority) {
    auto it = std::find(front, manifest.packages.end(), name);
    if (it != manifest.packages.end()) {
      std::rotate(front, it, it + 1);
      ++front;
    }
  }
  sort_unique(manifest.python_version);
  return manifest;
}

std::expected<PythonRequirementManifest, std::string> read_requirement_manifest(json::Value&& value) {
  return json::read_record<PythonRequirementManifest>(value);
}

std::expected<PythonResolveRequest, std::string> read_resolve_request(json::Value&& value) {
  return json::read_record<PythonResolveRequest>(value);
}

std::expected<PythonVersionResolveRequest, std::string> read_version_resolve_request(json::Value&& value) {
  return json::read_record<PythonVersionResolveRequest>(value);
}

std::expected<PythonImportResolution, std::string> read_import_resolution(json::Value&& value) {
  return json::read_record<PythonImportResolution>(value);
}

std::expected<ManagedPython, std::string> read_managed_python(json::Value&& value) {
  return json::read_record<ManagedPython>(value);
}

std::string write_requirement_manifest(const PythonRequirementManifest& manifest) {
  return json::record_to_string(manifest);
}

json::Value managed_python_to_value(const ManagedPython& managed) {
  // Written and read back, so the value follows exactly the writer's rules.
  auto value = json::parse(json::record_to_string(managed));
  // Dereferenced without a check, relying on the writer's output being valid JSON.
  return std::move(*value);
}

}  // namespace tarvick::python_records
