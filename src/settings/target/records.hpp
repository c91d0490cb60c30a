#pragma once
/// The project and target settings records: `Project`, the
/// execution `Target` with its tagged choices `Transport` and `Compute`, the
/// records `Docker`, `DockerSandbox`, `Build` and `Mount`, and the plain
/// choices `PullPolicy`, `MountAccess` and `Provider`. Paths are byte strings
/// (as the operating system hands them); everything read from configuration
/// is UTF-8.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/value.hpp"

namespace tarvick::settings {

enum class PullPolicy { Never, IfMissing, Always };
enum class MountAccess { ReadOnly, ReadWrite };
enum class Provider { Native, Compute };

struct Build {
  std::string context;     // path
  std::string dockerfile;  // path
  friend bool operator==(const Build&, const Build&) = default;
};

struct Mount {
  std::string source;  // path
  std::string target;
  MountAccess access = MountAccess::ReadOnly;
  friend bool operator==(const Mount&, const Mount&) = default;
};

struct Docker {
  std::optional<std::string> image;
  std::optional<Build> build;
  std::optional<PullPolicy> pull;
  std::vector<Mount> mounts;
  std::optional<std::string> user;
  friend bool operator==(const Docker&, const Docker&) = default;
};

struct DockerSandbox {
  std::string template_reference;  // the `template` field
  std::vector<Mount> mounts;
  friend bool operator==(const DockerSandbox&, const DockerSandbox&) = default;
};

struct LocalTransport {
  friend bool operator==(const LocalTransport&, const LocalTransport&) = default;
};
struct SshTransport {
  std::string host;
  friend bool operator==(const SshTransport&, const SshTransport&) = default;
};
/// Tag key `kind`: `local` or `ssh`.
using Transport = std::variant<LocalTransport, SshTransport>;

struct HostCompute {
  friend bool operator==(const HostCompute&, const HostCompute&) = default;
};
/// Tag key `kind`: `host`, `docker` or `docker_sandbox`.
using Compute = std::variant<HostCompute, Docker, DockerSandbox>;

struct Target {
  Transport transport = LocalTransport{};
  Compute compute = HostCompute{};
  std::string workspace;
  std::optional<std::vector<std::string>> command;
  friend bool operator==(const Target&, const Target&) = default;
};

/// The root of `.agents/tarvick/config.yaml`.
struct Project {
  std::optional<std::string> extends;
  /// The `sandbox` mapping, values unchanged, keys in their order.
  json::Object sandbox;
  std::optional<Target> target;
};

}  // namespace tarvick::settings
