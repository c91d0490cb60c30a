#pragma once
/// What the launcher says when a short runtime it started inside a container
/// (the sandbox preflight, the probe) failed: the runtime's own words, which
/// only its standard error had, before the launcher's text.

#include <string>

#include "common/error.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::launcher {

/// `failure` led by `diagnostics` (the runtime's standard error, white space
/// trimmed; `failure` alone when there is none). A sandbox preflight that
/// bubblewrap could not start in a Docker container because the container
/// refuses new namespaces is led instead by what that means and the way out:
/// "the native sandbox cannot start inside the Docker container: {last
/// line}; start serve with --no-sandbox: the container is then the
/// boundary", then the earlier lines and `failure`.
Error explain_runtime_failure(const Error& failure, const std::string& diagnostics, bool preflight,
                              const target_kind::TargetKind& kind);

}  // namespace tarvick::launcher
