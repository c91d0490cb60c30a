#include "docker_target/resolve.hpp"

#include <cstdio>
#include <cstdlib>

#include <array>

#include "common/json/describe.hpp"
#include "common/json/writer.hpp"
#include "docker/image.hpp"
#include "settings/target/read.hpp"
#include "settings/target/write.hpp"

namespace tarvick::docker {
namespace {

const settings::Docker& docker_compute(const settings::Target& target) {
  const auto* docker = std::get_if<settings::Docker>(&target.compute);
  if (docker == nullptr) {
    std::fputs("tarvick: internal error: entered unreachable code: Docker compute selected\n", stderr);
    std::abort();
  }
  return *docker;
}

json::Value optional_string(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value(json::Null{});
}

Result<std::string> read_string(const json::Value& value) {
  if (!value.is(json::Kind::String)) return fail(json::invalid_type(json::describe(value), "a string"));
  return std::string(value.as_string());
}

Result<std::optional<std::string>> read_optional_string(const json::Value& value) {
  if (value.is(json::Kind::Null)) return std::nullopt;
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::string> captured_to_json(const Captured& captured) {
  std::string text = "{\"target\":";
  if (auto target = settings::write_target(text, captured.target); !target) return std::unexpected(target.error());
  auto endpoint = endpoint_to_json(captured.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  text += ",\"endpoint\":";
  text += *endpoint;
  json::StringSink sink{text};
  text += ",\"image\":";
  json::write_string(sink, captured.image);
  text += ",\"digest\":";
  if (captured.digest) {
    json::write_string(sink, *captured.digest);
  } else {
    text += "null";
  }
  text += '}';
  return text;
}

Result<Captured> captured_from_json(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kNames = {"target", "endpoint", "image", "digest"};
  std::array<const json::Value*, 4> found{};
  if (value.is(json::Kind::Array)) {
    const json::Array& items = value.as_array();
    if (items.size() < 3 || items.size() > 4) {
      return fail(json::invalid_length(items.size(), "struct Captured with 4 elements"));
    }
    for (std::size_t i = 0; i < items.size(); ++i) found[i] = &items[i];
  } else if (value.is(json::Kind::Object)) {
    for (const json::Member& member : value.as_object()) {
      std::size_t index = 0;
      while (index < kNames.size() && kNames[index] != member.key.view()) ++index;
      if (index == kNames.size()) continue;  // undeclared keys are skipped
      if (found[index] != nullptr) return fail(json::duplicate_field(kNames[index]));
      found[index] = &member.value;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (found[i] == nullptr) return fail(json::missing_field(kNames[i]));
    }
  } else {
    return fail(json::invalid_type(json::describe(value), "struct Captured"));
  }
  auto target = settings::read_target_json_value(*found[0]);
  if (!target) return std::unexpected(target.error());
  auto endpoint = endpoint_from_json(*found[1]);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto image = read_string(*found[2]);
  if (!image) return std::unexpected(image.error());
  std::optional<std::string> digest;
  if (found[3] != nullptr) {
    auto read = read_optional_string(*found[3]);
    if (!read) return std::unexpected(read.error());
    digest = std::move(*read);
  }
  return Captured{std::move(*target), std::move(*endpoint), std::move(*image), std::move(digest)};
}

Result<json::Value> image_by_reference(const Endpoint& endpoint, const std::string& reference,
                                       std::optional<settings::PullPolicy> pull,
                                       const target_launch::CancellationPipe& cancellation) {
  switch (pull.value_or(settings::PullPolicy::IfMissing)) {
    case settings::PullPolicy::Never:
      return inspect_image(endpoint, cancellation, reference);
    case settings::PullPolicy::IfMissing: {
      auto record = inspect_image(endpoint, cancellation, reference);
      if (record || record.error().message().find("No such image:") == std::string::npos) return record;
      if (auto pulled = pull_image(endpoint, reference, cancellation); !pulled) return std::unexpected(pulled.error());
      return inspect_image(endpoint, cancellation, reference);
    }
    case settings::PullPolicy::Always:
      if (auto pulled = pull_image(endpoint, reference, cancellation); !pulled) return std::unexpected(pulled.error());
      return inspect_image(endpoint, cancellation, reference);
  }
  return fail("unknown pull policy");
}

Result<Captured> resolve_target(settings::Target target, const target_launch::CancellationPipe& cancellation) {
  const settings::Docker& docker = docker_compute(target);
  auto endpoint = resolve_endpoint(cancellation);
  if (!endpoint) return std::unexpected(endpoint.error());

  Result<json::Value> record = fail("");
  if (docker.image) {
    record = image_by_reference(*endpoint, *docker.image, docker.pull, cancellation);
  } else {
    if (!docker.build) {
      std::fputs("tarvick: internal error: validated build\n", stderr);
      std::abort();
    }
    record = build_in_private_directory(*endpoint, docker.build->context, docker.build->dockerfile, cancellation);
  }
  if (!record) return std::unexpected(record.error());
  auto identity = check_image_record(*record);
  if (!identity) return std::unexpected(identity.error());
  return Captured{std::move(target), std::move(*endpoint), std::move(identity->id), std::move(identity->digest)};
}

Result<json::Value> describe_target(const Captured& captured) {
  const settings::Docker& docker = docker_compute(captured.target);
  json::Object compute;
  compute.push_back({json::String::owned("kind"), json::Value::string("docker")});
  compute.push_back({json::String::owned("image"), optional_string(docker.image)});
  json::Value build{json::Null{}};
  if (docker.build) {
    auto value = settings::build_to_value(*docker.build);
    if (!value) return std::unexpected(value.error());
    build = std::move(*value);
  }
  compute.push_back({json::String::owned("build"), std::move(build)});
  compute.push_back({json::String::owned("image_id"), json::Value::string(captured.image)});
  compute.push_back({json::String::owned("repository_digest"), optional_string(captured.digest)});

  json::Object description;
  description.push_back({json::String::owned("transport"), settings::transport_to_value(captured.target.transport)});
  description.push_back({json::String::owned("workspace"), json::Value::string(captured.target.workspace)});
  description.push_back({json::String::owned("compute"), json::Value(std::move(compute))});
  return json::Value(std::move(description));
}

}  // namespace tarvick::docker
