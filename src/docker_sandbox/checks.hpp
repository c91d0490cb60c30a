#pragma once
/// The Docker Sandbox checks that configuration loading and target
/// validation apply: the compute settings of a target and the
/// sandbox settings allowed under the compute provider.

#include "common/error.hpp"
#include <expected>
#include <string>

#include "common/json/value.hpp"
#include "settings/target/records.hpp"

namespace tarvick::docker_sandbox {

/// Checks the sandbox settings against the Docker Sandbox compute provider
/// (`docker_sandbox::check_provider_options`): no `extends`, no writable
/// roots, no key but `environment` and `inherit_environment`, a readable
/// workload environment, and well-formed variable names and values.
Result<void> check_provider_options(const json::Object& sandbox_settings, bool has_extends,
                                                        bool has_writable_roots);

/// Checks the Docker Sandbox compute settings of a target and replaces each
/// mount source by its resolved absolute form (`docker_sandbox::validate_compute`).
Result<void> validate_compute(settings::DockerSandbox& compute);

/// Whether two paths are equal component by component (repeated and
/// trailing separators and interior "." components do not count).
bool same_path(std::string_view a, std::string_view b);

}  // namespace tarvick::docker_sandbox
