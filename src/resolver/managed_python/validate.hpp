#pragma once
/// The checks every Python requirement, version constraint and index cut-off
/// passes before host-side resolution runs `uv` with the server's rights.
/// Each returns nothing or the one message of the first refused entry.

#include <optional>
#include <string>
#include <vector>

#include "python_records/records.hpp"

namespace tarvick::resolver::managed_python {

/// Named requirements only (a name, extras, version specifiers, a marker):
/// direct references, paths and anything else that does not parse are refused.
std::optional<std::string> validate_python_requirements(const std::vector<std::string>& requirements);

/// Each entry is one or more ","-separated clauses, each a bare version or a
/// version after ==, !=, <, <=, > or >= (a ".*" wildcard after == and !=).
std::optional<std::string> validate_python_version_constraints(const std::vector<std::string>& constraints);

/// The index cut-off travels from the sandboxed worker to `uv` on the host:
/// only an RFC 3339 date ("2025-01-31") or timestamp
/// ("2025-01-31T12:00:00Z", "...+01:00", with optional fraction) is taken.
std::optional<std::string> validate_exclude_newer(const std::optional<std::string>& exclude_newer);

/// All three checks of a manifest, in the order packages, constraints, cut-off.
std::optional<std::string> validate_manifest(const python_records::PythonRequirementManifest& manifest);

}  // namespace tarvick::resolver::managed_python
