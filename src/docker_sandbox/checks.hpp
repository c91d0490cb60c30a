#pragma once
/// The Docker Sandbox check that configuration loading applies: the sandbox
/// settings allowed under the compute provider. (A target's compute settings
/// are checked with the other target settings, in settings/target/.)

#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::docker_sandbox {

/// Checks the sandbox settings against the Docker Sandbox compute provider:
/// no `extends`, no writable
/// roots, no key but `environment` and `inherit_environment`, a readable
/// workload environment, and well-formed variable names and values.
Result<void> check_provider_options(const json::Object& sandbox_settings, bool has_extends, bool has_writable_roots);

}  // namespace tarvick::docker_sandbox
