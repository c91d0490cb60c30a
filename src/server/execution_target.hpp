#pragma once
/// The paragraph that ends the `send` description: where evaluated code runs
/// and what it may touch, composed once from the sandbox settings, the
/// no-sandbox flag and the runtime description of a container or remote
/// target.

#include <optional>
#include <string>

#include "common/json/value.hpp"

namespace tarvick::server {

/// `runtime` is absent for this host. Every sentence is fixed text; only the
/// choice of sentences, the nouns and the target description vary.
std::string describe_execution_target(const json::Object& sandbox_settings, bool no_sandbox,
                                      const std::optional<json::Object>& runtime);

}  // namespace tarvick::server
