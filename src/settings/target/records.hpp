/*
 * Holds the settings as plain value types that the JSON layer can walk through their own
 * descriptions. A static `fields()` tuple ties keys to member pointers, some with a presence mark,
 * and the variants choose between alternatives that each carry a `kind` text. The types store what
 * was read and enforce no rules across fields; validation does that later and fills in some values
 * in place.
 */
#pragma once
/// The project and target settings records: `Project`, the
/// execution `Target` with its tagged choices `Transport` and `Compute`, the
/// records `Docker`, `DockerSandbox`, `Build` and `Mount`, and the plain
/// choices `PullPolicy`, `MountAccess` and `Provider`. Paths are byte strings
/// (as the operating system hands them); everything read from configuration
/// is UTF-8. Each record describes its fields once (common/json/record.hpp),
/// and both the readers and the writers follow that description.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::settings::target {

enum class PullPolicy { Never, IfMissing, Always };
enum class MountAccess { ReadOnly, ReadWrite };
enum class Provider { Native, Compute };

}  // namespace tarvick::settings::target

// The target namespace is closed around this because a specialization must be declared in a
// namespace that encloses the template's own. It also has to precede the records below that use
// the enum, before anything instantiates the primary template for it.
template <>
struct tarvick::json::UnitEnum<tarvick::settings::target::PullPolicy> {
  // Spellings stand in the order of the enumerators: IfMissing has the value 1 and "if_missing"
  // the index 1. Keep both lists in step when adding a policy.
  static constexpr std::array<std::string_view, 3> names{"never", "if_missing", "always"};
};
template <>
struct tarvick::json::UnitEnum<tarvick::settings::target::MountAccess> {
  static constexpr std::array<std::string_view, 2> names{"read_only", "read_write"};
};
template <>
struct tarvick::json::UnitEnum<tarvick::settings::target::Provider> {
  static constexpr std::array<std::string_view, 2> names{"native", "compute"};
};

namespace tarvick::settings::target {

struct Build {
  static constexpr std::string_view record_name = "Build";
  std::string context;     // path
  std::string dockerfile;  // path
  static constexpr auto fields() {
    return std::tuple{json::path_field("context", &Build::context), json::path_field("dockerfile", &Build::dockerfile)};
  }
  friend bool operator==(const Build&, const Build&) = default;
};

// Shared by both container choices, but under different target rules: Docker wants an absolute
// path without NUL, Docker Sandbox wants the same path as the resolved source.
struct Mount {
  static constexpr std::string_view record_name = "Mount";
  std::string source;  // path
  std::string target;
  // Read-only unless stated, so write access has to be asked for.
  MountAccess access = MountAccess::ReadOnly;
  static constexpr auto fields() {
    return std::tuple{json::path_field("source", &Mount::source), json::field("target", &Mount::target),
                      json::field("access", &Mount::access, json::Presence::Defaulted)};
  }
  friend bool operator==(const Mount&, const Mount&) = default;
};

// `image` and `build` are both optional here, yet validation requires exactly one of them, and
// `pull` only goes with `image`. Code that builds a `Docker` by hand must keep to this as well.
struct Docker {
  static constexpr std::string_view kind = target_kind::kDocker.compute_kind;
  static constexpr std::string_view record_name = "Docker";
  std::optional<std::string> image;
  std::optional<Build> build;
  std::optional<PullPolicy> pull;
  std::vector<Mount> mounts;
  std::optional<std::string> user;
  static constexpr auto fields() {
    return std::tuple{json::field("image", &Docker::image, json::Presence::Nullable),
                      json::field("build", &Docker::build, json::Presence::Nullable),
                      json::field("pull", &Docker::pull, json::Presence::Nullable),
                      json::field("mounts", &Docker::mounts, json::Presence::Defaulted),
                      json::field("user", &Docker::user, json::Presence::Nullable)};
  }
  friend bool operator==(const Docker&, const Docker&) = default;
};

struct DockerSandbox {
  static constexpr std::string_view kind = target_kind::kDockerSandbox.compute_kind;
  static constexpr std::string_view record_name = "DockerSandbox";
  // `template` is a C++ keyword, so the member needs another name than its key.
  std::string template_reference;  // the `template` field
  std::vector<Mount> mounts;
  static constexpr auto fields() {
    return std::tuple{json::field("template", &DockerSandbox::template_reference),
                      json::field("mounts", &DockerSandbox::mounts, json::Presence::Defaulted)};
  }
  friend bool operator==(const DockerSandbox&, const DockerSandbox&) = default;
};

// Without fields, any two of these compare equal; in the variant only the choice itself carries
// information.
struct LocalTransport {
  static constexpr std::string_view kind = "local";
  static constexpr std::string_view name = "Local";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const LocalTransport&, const LocalTransport&) = default;
};
struct SshTransport {
  static constexpr std::string_view kind = "ssh";
  static constexpr std::string_view name = "Ssh";
  std::string host;
  static constexpr auto fields() { return std::tuple{json::field("host", &SshTransport::host)}; }
  friend bool operator==(const SshTransport&, const SshTransport&) = default;
};
/// Tag key `kind`: `local` or `ssh`.
using Transport = std::variant<LocalTransport, SshTransport>;

struct HostCompute {
  static constexpr std::string_view kind = "host";
  static constexpr std::string_view name = "Host";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const HostCompute&, const HostCompute&) = default;
};
/// Tag key `kind`: `host`, `docker` or `docker_sandbox`.
using Compute = std::variant<HostCompute, Docker, DockerSandbox>;

}  // namespace tarvick::settings::target

template <>
struct tarvick::json::TaggedChoice<tarvick::settings::target::Transport> {
  static constexpr std::string_view name = "Transport";
};
template <>
struct tarvick::json::TaggedChoice<tarvick::settings::target::Compute> {
  static constexpr std::string_view name = "Compute";
};

namespace tarvick::settings::target {

// A default `Target` is the local host, the one combination for which validation wants an empty
// workspace and no command.
struct Target {
  static constexpr std::string_view record_name = "Target";
  Transport transport = LocalTransport{};
  Compute compute = HostCompute{};
  std::string workspace;
  // Unset and empty differ: validation fills in a default for an unset command of a remote or
  // container target, but refuses an empty list.
  std::optional<std::vector<std::string>> command;
  static constexpr auto fields() {
    return std::tuple{json::field("transport", &Target::transport, json::Presence::Defaulted),
                      json::field("compute", &Target::compute, json::Presence::Defaulted),
                      json::field("workspace", &Target::workspace, json::Presence::Defaulted),
                      json::field("command", &Target::command, json::Presence::Defaulted)};
  }
  friend bool operator==(const Target&, const Target&) = default;
};

/// The root of `.agents/tarvick/config.yaml`.
struct Project {
  static constexpr std::string_view record_name = "Project";
  std::optional<std::string> extends;
  /// The `sandbox` mapping, values unchanged, keys in their order.
  json::Object sandbox;
  // Unset when no target was given, which stays distinguishable from an explicit default one.
  std::optional<Target> target;
  static constexpr auto fields() {
    return std::tuple{json::field("extends", &Project::extends, json::Presence::Defaulted),
                      json::field("sandbox", &Project::sandbox, json::Presence::Defaulted),
                      json::field("target", &Project::target, json::Presence::Defaulted)};
  }
};

}  // namespace tarvick::settings::target
