#pragma once
/// What the server learns about a Docker Sandbox target before its first
/// session: that the installed `sbx` is the one release this program drives,
/// kept with the validated target as the `Captured` record every owner
/// request carries, and the target's description.

#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/process/backend_command.hpp"
#include "settings/target/records.hpp"

namespace tarvick::docker_sandbox {

/// The one `sbx` release whose command line this program speaks, and the
/// start of its `sbx version` output (the trailing blank included, so that
/// v0.42.10 is not taken for it).
inline constexpr std::string_view kSupportedRelease = "v0.42.1";
inline constexpr std::string_view kVersionPrefix = "sbx version: v0.42.1 ";

/// What the server learned about a Docker Sandbox target, handed to the
/// owner process inside its request. Keys it does not declare are skipped.
struct Captured {
  static constexpr std::string_view record_name = "Captured";
  static constexpr bool kSkipsUndeclared = true;
  /// The validated target; its compute is Docker Sandbox.
  settings::target::Target target;
  /// The whole output of `sbx version`, trimmed of white space.
  std::string version;

  static constexpr auto fields() {
    return std::tuple{json::field("target", &Captured::target), json::field("version", &Captured::version)};
  }
  friend bool operator==(const Captured&, const Captured&) = default;
};

/// Runs `sbx version` from the search path (10 s, the server's environment)
/// and keeps its output with the target. Failures: the runner's text
/// followed by "; install standalone sbx v0.42.1 and complete Docker login
/// and policy setup before starting Tarvick; see docs/DOCKER_SANDBOX.md";
/// "stream did not contain valid UTF-8"; "Docker Sandbox requires supported
/// sbx v0.42.1; received {trimmed output}".
Result<Captured> check_sbx_version(settings::target::Target target, const process::CancellationPipe& cancellation);

/// {"transport":..., "workspace":..., "compute":{"kind":"docker_sandbox",
/// "template":..., "template_identity":..., "mounts":[...],
/// "cli_version":...}}; "path contains invalid UTF-8 characters" when a
/// mount cannot be written. Only for a Docker Sandbox compute.
Result<json::Value> describe_target(const Captured& captured);

}  // namespace tarvick::docker_sandbox
