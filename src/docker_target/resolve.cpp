/*
 * Turns a Docker target into a record pinned to one image id, and renders that record as JSON. The
 * endpoint is resolved first, because inspecting, pulling and building all take it; the image
 * record is then obtained by reference or by a build, and checked before its id and digest are
 * kept. The JSON conversions and the description work from the finished record and do not contact
 * the daemon again.
 */
#include "docker_target/resolve.hpp"

#include <cstdio>
#include <cstdlib>

#include <array>

#include "common/json/describe.hpp"
#include "common/internal_failure.hpp"
#include "common/json/record_value.hpp"
#include "docker/image.hpp"
#include "settings/target/read.hpp"
#include "settings/target/write.hpp"

namespace tarvick::docker_target {
namespace {

// The reference points into `target`, so it is valid only while that target is alive and not moved
// from.
const settings::target::Docker& docker_compute(const settings::target::Target& target) {
  const auto* docker = std::get_if<settings::target::Docker>(&target.compute);
  if (docker == nullptr) internal_failure("entered unreachable code: Docker compute selected");
  return *docker;
}

// A missing text becomes an explicit null, so its key still appears in the description.
json::Value optional_string(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value(json::Null{});
}

}  // namespace

Result<std::string> captured_to_json(const Captured& captured) {
  if (auto writable = json::paths_writable(captured); !writable) return fail(writable.error());
  return json::record_to_string(captured);
}

Result<Captured> captured_from_json(json::Value value) {
  // The target is read at the document's level, as the settings reader does.
  json::Path path;
  auto captured = json::read_record<Captured>(value, &path);
  if (!captured) return fail(std::move(captured.error()));
  return std::move(*captured);
}

Result<json::Value> image_by_reference(const docker::Endpoint& endpoint, const std::string& reference,
                                       std::optional<settings::target::PullPolicy> pull,
                                       const process::CancellationPipe& cancellation) {
  // A target without a pull policy is treated as IfMissing.
  switch (pull.value_or(settings::target::PullPolicy::IfMissing)) {
    case settings::target::PullPolicy::Never:
      return docker::inspect_image(endpoint, cancellation, reference);
    case settings::target::PullPolicy::IfMissing: {
      auto record = docker::inspect_image(endpoint, cancellation, reference);
      // Only this text in the error leads to a pull; another inspection failure is returned as it
      // is, since a pull would hide its cause. The test depends on the wording of the message, so
      // a change to that wording would stop the pull.
      if (record || record.error().message().find("No such image:") == std::string::npos) return record;
      if (auto pulled = docker::pull_image(endpoint, reference, cancellation); !pulled)
        return std::unexpected(pulled.error());
      // Inspected again because the first record was a failure and the pull's result is used only
      // for its error.
      return docker::inspect_image(endpoint, cancellation, reference);
    }
    case settings::target::PullPolicy::Always:
      if (auto pulled = docker::pull_image(endpoint, reference, cancellation); !pulled)
        return std::unexpected(pulled.error());
      return docker::inspect_image(endpoint, cancellation, reference);
  }
  return fail("unknown pull policy");
}

Result<Captured> resolve_target(settings::target::Target target, const process::CancellationPipe& cancellation) {
  const settings::target::Docker& docker = docker_compute(target);
  auto endpoint = docker::resolve_endpoint(cancellation);
  if (!endpoint) return std::unexpected(endpoint.error());

  // A placeholder that both branches below overwrite; its empty message is never returned.
  Result<json::Value> record = fail("");
  // A configured image wins over a build; a target with neither is a fault of the program, not a
  // failure to report.
  if (docker.image) {
    record = image_by_reference(*endpoint, *docker.image, docker.pull, cancellation);
  } else {
    if (!docker.build) internal_failure("validated build");
    record =
        docker::build_in_private_directory(*endpoint, docker.build->context, docker.build->dockerfile, cancellation);
  }
  if (!record) return std::unexpected(record.error());
  auto identity = docker::check_image_record(*record);
  if (!identity) return std::unexpected(identity.error());
  // The target is moved only here, after the last use of `docker`, which refers into it. Moving it
  // earlier would leave the image and build settings unusable.
  return Captured{std::move(target), std::move(*endpoint), std::move(identity->id), std::move(identity->digest)};
}

Result<json::Value> describe_target(const Captured& captured) {
  const settings::target::Docker& docker = docker_compute(captured.target);
  json::Object compute;
  compute.push_back({json::String::owned("kind"), json::Value::string("docker")});
  compute.push_back({json::String::owned("image"), optional_string(docker.image)});
  // Stays null for a target without a build, so "image" and "build" are both present whichever one
  // was configured.
  json::Value build{json::Null{}};
  if (docker.build) {
    auto value = settings::target::build_to_value(*docker.build);
    if (!value) return std::unexpected(value.error());
    build = std::move(*value);
  }
  compute.push_back({json::String::owned("build"), std::move(build)});
  compute.push_back({json::String::owned("image_id"), json::Value::string(captured.image)});
  compute.push_back({json::String::owned("repository_digest"), optional_string(captured.digest)});

  json::Object description;
  description.push_back(
      {json::String::owned("transport"), settings::target::transport_to_value(captured.target.transport)});
  description.push_back({json::String::owned("workspace"), json::Value::string(captured.target.workspace)});
  description.push_back({json::String::owned("compute"), json::Value(std::move(compute))});
  return json::Value(std::move(description));
}

}  // namespace tarvick::docker_target
