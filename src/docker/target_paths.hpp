#pragma once
/// The host-side paths of a Docker target: what target
/// validation applies to mount sources and build inputs.

#include "common/error.hpp"
#include <expected>
#include <string>

namespace tarvick::docker {

/// Checks a host path of a Docker target and makes it absolute against
/// `cwd`: "target paths must be UTF-8",
/// "target paths must be nonempty and contain no NUL bytes"; a path not
/// beginning with "/" becomes `cwd` joined with it, nothing else changes.
Result<void> normalize_target_path(const std::string& cwd, std::string& path);

}  // namespace tarvick::docker
