#pragma once
/// The records of the launch protocol: the `Bootstrap` the server sends to an
/// in-target launcher, the greeting `Hello` that opens a launch stream, the
/// retirement report `Retired` that closes it, the `SandboxIdentity` of a
/// Docker Sandbox microVM, and the prepared `WorkerEnvironment` a bootstrap
/// may carry. Each is written as compact JSON with its keys in declaration
/// order and read from an object or from an array of its fields, whole
/// payloads only: one JSON value, blanks around it at most.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/build_version.hpp"
#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "python_records/records.hpp"
#include "settings/target/records.hpp"

namespace tarvick::launch_protocol {

/// The protocol version and build both sides require of each other.
inline constexpr std::uint32_t kProtocolVersion = 4;
inline constexpr std::string_view kProtocolBuild = kBuildVersion;

/// An operating-system string (the bytes of `R_LIBS`), written in the
/// portable form {"Unix":[bytes...]}.
struct OsString {
  std::string bytes;
  friend bool operator==(const OsString&, const OsString&) = default;
};
json::Status read_os_string(json::Value& value, OsString& out);

template <class Sink>
void write_field_value(Sink& sink, const OsString& value) {
  sink.write("{\"Unix\":[");
  for (std::size_t i = 0; i < value.bytes.size(); ++i) {
    if (i > 0) sink.write(",");
    json::write_integer(sink, static_cast<unsigned>(static_cast<unsigned char>(value.bytes[i])));
  }
  sink.write("]}");
}

/// The host's R and Python as the environment preparation chose them.
struct Selections {
  static constexpr std::string_view record_name = "Selections";
  std::optional<std::string> r_home;
  std::optional<std::string> python;

  static constexpr auto fields() {
    return std::tuple{json::field("r_home", &Selections::r_home, json::Presence::Defaulted),
                      json::field("python", &Selections::python, json::Presence::Defaulted)};
  }
  friend bool operator==(const Selections&, const Selections&) = default;
};

struct Discovery {
  static constexpr std::string_view record_name = "Discovery";
  /// Whether environments may be prepared on demand.
  bool managed = false;
  Selections selections;

  static constexpr auto fields() {
    return std::tuple{json::field("managed", &Discovery::managed), json::field("selections", &Discovery::selections)};
  }
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

/// A managed R library prepared on the target host.
struct ManagedR {
  static constexpr std::string_view record_name = "ManagedR";
  std::string library;
  /// The worker's R_LIBS.
  OsString r_libs;
  std::vector<std::string> requirements;

  static constexpr auto fields() {
    return std::tuple{json::path_field("library", &ManagedR::library),
                      json::field_read_by<&read_os_string>("r_libs", &ManagedR::r_libs),
                      json::field("requirements", &ManagedR::requirements)};
  }
  friend bool operator==(const ManagedR&, const ManagedR&) = default;
};

/// The worker environment prepared on the host side for a target.
struct WorkerEnvironment {
  static constexpr std::string_view record_name = "WorkerEnvironment";
  Discovery discovery;
  std::optional<ManagedR> r;
  std::optional<python_records::ManagedPython> python;

  static constexpr auto fields() {
    return std::tuple{json::field("discovery", &WorkerEnvironment::discovery),
                      json::field("r", &WorkerEnvironment::r, json::Presence::Defaulted),
                      json::field("python", &WorkerEnvironment::python, json::Presence::Defaulted)};
  }
  friend bool operator==(const WorkerEnvironment&, const WorkerEnvironment&) = default;
};

/// What a launcher needs to start the runtime in a target.
struct Bootstrap {
  static constexpr std::string_view record_name = "Bootstrap";
  std::uint32_t version = kProtocolVersion;
  std::string build{kProtocolBuild};
  /// The target directory the runtime starts in.
  std::string workspace;
  /// The sandbox policy, its keys in their order.
  json::Object policy;
  std::vector<std::string> writable_roots;
  bool no_sandbox = false;
  settings::target::Provider provider = settings::target::Provider::Native;
  std::optional<WorkerEnvironment> environment;
  /// The length of the server's repository ledger text, which follows this
  /// frame on the launcher's input (a sandboxed start's runner reads it and
  /// writes it back); none without one.
  std::optional<std::uint64_t> repository_ledger;

  static constexpr auto fields() {
    using B = Bootstrap;
    return std::tuple{json::field("version", &B::version),
                      json::field("build", &B::build),
                      json::field("workspace", &B::workspace),
                      json::field("policy", &B::policy),
                      json::field("writable_roots", &B::writable_roots),
                      json::field("no_sandbox", &B::no_sandbox),
                      json::field("provider", &B::provider, json::Presence::Defaulted),
                      json::field("environment", &B::environment, json::Presence::Defaulted),
                      json::field("repository_ledger", &B::repository_ledger, json::Presence::Optional)};
  }
};

/// Whether a launch's launcher runs the native sandbox (and so may be
/// handed the server's repository ledger).
bool runs_native_sandbox(bool no_sandbox, settings::target::Provider provider);

/// The bootstrap of one launch on a target, of this protocol version and
/// build: the same fields whatever the target, so every target fills it here.
/// A repository ledger is announced only for a start whose launcher runs
/// the native sandbox.
Bootstrap launch_bootstrap(std::string workspace, json::Object policy, std::vector<std::string> writable_roots,
                           bool no_sandbox, settings::target::Provider provider,
                           std::optional<WorkerEnvironment> environment,
                           const std::optional<std::string>& repository_ledger = std::nullopt);

/// A Docker Sandbox microVM; read from listings that hold more keys, so keys
/// it does not declare are skipped.
struct SandboxIdentity {
  static constexpr std::string_view record_name = "SandboxIdentity";
  static constexpr bool kSkipsUndeclared = true;
  std::string name;
  std::string id;

  static constexpr auto fields() {
    return std::tuple{json::field("name", &SandboxIdentity::name), json::field("id", &SandboxIdentity::id)};
  }
  friend bool operator==(const SandboxIdentity&, const SandboxIdentity&) = default;
};
json::Status read_sandbox_identity(json::Value& value, std::optional<SandboxIdentity>& out);

/// The greeting that opens a launch stream.
struct Hello {
  static constexpr std::string_view record_name = "Hello";
  std::uint32_t version = kProtocolVersion;
  std::string build{kProtocolBuild};
  std::optional<std::string> container_id;
  std::optional<SandboxIdentity> sandbox;

  static constexpr auto fields() {
    return std::tuple{
        json::field("version", &Hello::version), json::field("build", &Hello::build),
        json::field("container_id", &Hello::container_id, json::Presence::Optional),
        json::field_read_by<&read_sandbox_identity>("sandbox", &Hello::sandbox, json::Presence::Optional)};
  }
};

/// The retirement report that closes a launch stream: whether everything
/// the launch started is known to be gone, and the launch's error.
struct Retired {
  static constexpr std::string_view record_name = "Retired";
  bool confirmed = false;
  std::optional<std::string> error;

  static constexpr auto fields() {
    return std::tuple{json::field("confirmed", &Retired::confirmed),
                      json::field("error", &Retired::error, json::Presence::Nullable)};
  }
};

/// Readers of one whole payload; the JSON reader's message on failure.
std::expected<Bootstrap, std::string> read_bootstrap(std::string_view payload);
std::expected<Hello, std::string> read_hello(std::string_view payload);
std::expected<Retired, std::string> read_retired(std::string_view payload);
/// A SandboxIdentity from a listing entry (extra keys skipped).
std::expected<SandboxIdentity, std::string> read_sandbox_identity_value(json::Value& value);

/// "incompatible {label} bootstrap: expected protocol 4, Tarvick 0.0.4;
/// received protocol {version}, Tarvick {build}" unless both match.
Result<void> check_compatible(std::string_view label, std::uint32_t version, std::string_view build);

}  // namespace tarvick::launch_protocol
