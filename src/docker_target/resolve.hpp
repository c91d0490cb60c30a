#pragma once
/// Resolving a Docker target once, before its first session: the daemon's
/// endpoint from the client's current context, and the configured image
/// (inspected and pulled as the pull policy says, or built) fixed to its
/// immutable identity, which every later container is created from.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/process/backend_command.hpp"
#include "docker/endpoint.hpp"
#include "settings/target/records.hpp"

namespace tarvick::docker_target {

/// What the server learned about a Docker target, handed to the owner
/// process inside its request. Keys it does not declare are skipped.
struct Captured {
  static constexpr std::string_view record_name = "Captured";
  static constexpr bool kSkipsUndeclared = true;
  settings::target::Target target;
  docker::Endpoint endpoint;
  /// The image's "Id" ("sha256:...").
  std::string image;
  /// The first "RepoDigests" entry, when there is one.
  std::optional<std::string> digest;

  static constexpr auto fields() {
    return std::tuple{json::field("target", &Captured::target), json::field("endpoint", &Captured::endpoint),
                      json::field("image", &Captured::image),
                      json::field("digest", &Captured::digest, json::Presence::Defaulted)};
  }
  friend bool operator==(const Captured&, const Captured&) = default;
};

/// {"target":...,"endpoint":...,"image":...,"digest":... or null}, or "path
/// contains invalid UTF-8 characters".
Result<std::string> captured_to_json(const Captured& captured);

/// Reads the object form (undeclared keys skipped) or the array form of the
/// four values: "missing field `{}`", "duplicate field `{}`", and the
/// refusals of the target and endpoint readers.
Result<Captured> captured_from_json(json::Value value);

/// The record of an image given by reference under the pull policy:
/// `never` inspects only; `if_missing` (and no policy) pulls and inspects
/// again when the inspection failed with "No such image:"; `always` pulls
/// first. Failures come back unchanged.
Result<json::Value> image_by_reference(const docker::Endpoint& endpoint, const std::string& reference,
                                       std::optional<settings::target::PullPolicy> pull,
                                       const process::CancellationPipe& cancellation);

/// Resolves the endpoint, then the image (by reference, or built when the
/// target names none), and checks its record. Only for a Docker compute.
Result<Captured> resolve_target(settings::target::Target target, const process::CancellationPipe& cancellation);

/// {"transport":..., "workspace":..., "compute":{"kind":"docker",
/// "image":..., "build":..., "image_id":..., "repository_digest":...}}.
Result<json::Value> describe_target(const Captured& captured);

}  // namespace tarvick::docker_target
