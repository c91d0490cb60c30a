#pragma once
/// The checks of a Docker Sandbox target's compute settings, applied when a
/// target is validated: the template must be an immutable reference and each
/// shared path is shared at the same absolute path on host and guest.

#include <string_view>

#include "common/error.hpp"
#include "settings/target/records.hpp"

namespace tarvick::settings::target {

/// Checks the Docker Sandbox compute settings of a target and replaces each
/// mount source by its resolved absolute form.
Result<void> validate_docker_sandbox_compute(DockerSandbox& compute);

/// Whether two paths are equal component by component (repeated and
/// trailing separators and interior "." components do not count).
bool same_path(std::string_view a, std::string_view b);

}  // namespace tarvick::settings::target
