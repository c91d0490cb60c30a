/*
 * Decides whether sandbox settings can be used with the Docker Sandbox provider, stopping at the
 * first problem. Flags are tested first, then keys, then the environment's contents.
 */
#include "docker_sandbox/checks.hpp"

#include <fmt/format.h>

#include "launch_protocol/workload_environment.hpp"

namespace tarvick::docker_sandbox {
namespace {

std::string unsupported(std::string_view what) {
  return fmt::format(
      "Docker Sandbox compute provider does not support {}; use Docker Sandbox policy and target.compute.mounts "
      "shared-path configuration",
      what);
}

}  // namespace

Result<void> check_provider_options(const json::Object& sandbox_settings, bool has_extends, bool has_writable_roots) {
  if (has_extends) return fail(unsupported("extends"));
  if (has_writable_roots) return fail(unsupported("--writable-root"));
  // The first foreign key in the object's order is the one reported: a key "network" gives "does
  // not support sandbox.network".
  for (const json::Member& member : sandbox_settings) {
    std::string_view key = member.key.view();
    if (key != "environment" && key != "inherit_environment") {
      return fail(unsupported(fmt::format("sandbox.{}", key)));
    }
  }
  // The workload environment, read by the launcher's own reader: what passes
  // here is what the launcher in the microVM takes.
  auto workload = launch_protocol::launch::read_workload_environment(sandbox_settings);
  if (!workload) return fail(fmt::format("invalid Docker Sandbox workload environment: {}", workload.error()));
  for (const auto& [name, value] : workload->environment) {
    // An environment entry is one NUL-terminated NAME=value string, so a name "A=B" with value "1"
    // would read back as A holding "B=1". An empty value passes, and so does '=' inside a value.
    bool bad_name = name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos;
    if (bad_name || value.find('\0') != std::string::npos) {
      return fail(
          "Docker Sandbox environment names must be nonempty and contain neither '=' nor NUL; values must contain "
          "no NUL");
    }
  }
  return {};
}

}  // namespace tarvick::docker_sandbox
