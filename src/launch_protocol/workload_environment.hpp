#pragma once
/// The environment section of a sandbox policy as a runtime started without
/// the sandbox wrapper receives it. One reader serves the Docker Sandbox
/// check of a configuration and the launcher that applies the section, so
/// that a section the check lets through is one the launcher takes.

#include <expected>
#include <map>
#include <string>

#include "common/json/value.hpp"

namespace tarvick::launch_protocol::launch {

/// The environment section of a sandbox policy: variables in name order (the
/// order they are applied in), and whether the inherited environment stays.
struct WorkloadEnvironment {
  std::map<std::string, std::string> environment;
  bool inherit_environment = true;
};

/// Reads the section from `policy`, ignoring its other keys. Both keys are
/// optional, and null stands for an absent value as it does for every
/// optional field: no variables, and the inherited environment kept. A
/// malformed `environment` or `inherit_environment` is refused with the
/// reader's text ("invalid type: {}, expected {}").
std::expected<WorkloadEnvironment, std::string> read_workload_environment(const json::Object& policy);

}  // namespace tarvick::launch_protocol::launch
