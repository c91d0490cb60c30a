#pragma once
/// The worker's own environment variables carried into sandbox settings.
/// The sandbox runner applies the settings' `environment` last, so a variable
/// that the launcher sets for the relay must either be copied in (a worker
/// that inherits nothing) or taken out of the configured ones (a worker that
/// inherits the launcher's environment, which already holds it).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::launch_protocol {

/// Copies the relay's own variables into the sandbox settings' `environment`
/// when `inherit_environment` is false; otherwise removes them from it, so
/// that the inherited values hold. Fails with "worker environment name must
/// be UTF-8" and "worker environment value for '{}' must be UTF-8".
Result<void> export_worker_environment(
    json::Object& settings, const std::vector<std::pair<std::string, std::optional<std::string>>>& variables);

}  // namespace tarvick::launch_protocol
