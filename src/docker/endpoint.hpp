#pragma once
/// The Docker daemon a Docker target talks to, fixed once per target: the
/// endpoint of the Docker client's current context with the TLS material the
/// context or the classic environment variables name. Every later `docker`
/// command starts from `base_command`, which names that daemon explicitly
/// and removes the variables through which the client would pick a daemon by
/// itself, so a process with another environment (the owner) reaches the
/// same daemon.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/process/backend_command.hpp"
#include "common/process/command.hpp"

namespace tarvick::docker {

/// Crosses into the owner process inside the captured target; keys it does
/// not declare are skipped, so a newer server's extra keys do no harm.
struct Endpoint {
  static constexpr std::string_view record_name = "Endpoint";
  static constexpr bool kSkipsUndeclared = true;
  /// The daemon address as the context reports it, passed to `--host`.
  std::string host;
  /// Empty, or the mode flag ("--tls" or "--tlsverify") followed by the
  /// three pairs of `tls_arguments`.
  std::vector<std::string> tls;
  /// The client configuration directory for `--config`: set exactly when
  /// DOCKER_CONFIG was set at resolution time.
  std::optional<std::string> config;

  static constexpr auto fields() {
    return std::tuple{json::field("host", &Endpoint::host), json::field("tls", &Endpoint::tls),
                      json::path_field("config", &Endpoint::config, json::Presence::Defaulted)};
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// DOCKER_CONFIG when set (even empty), else $HOME/.docker, else ".docker".
std::string config_dir();

/// "--tlscacert", dir/ca.pem, "--tlscert", dir/cert.pem, "--tlskey",
/// dir/key.pem; an empty directory gives the bare file names.
std::vector<std::string> tls_arguments(std::string_view dir);

/// `docker --host HOST [TLS...] [--config DIR]`, with DOCKER_CONTEXT,
/// DOCKER_HOST, DOCKER_TLS, DOCKER_TLS_VERIFY and DOCKER_CERT_PATH removed
/// from its environment (DOCKER_CONFIG stays). Callers append their words.
tarvick::process::Command base_command(const Endpoint& endpoint);

/// The endpoint from the output of `docker context inspect` and the
/// environment as it is now: "invalid Docker context response: {}",
/// "Docker did not select a context", "Docker context has no endpoint",
/// "Docker context has no TLS path".
Result<Endpoint> endpoint_from_context(std::string_view inspect_output);

/// Runs `docker context inspect` (the client picks its current context) for
/// at most 10 s and reads the endpoint from it; the runner's failure texts
/// come back unchanged.
Result<Endpoint> resolve_endpoint(const process::CancellationPipe& cancellation);

/// {"host":...,"tls":[...],"config":... or null}, or "path contains invalid
/// UTF-8 characters" for a configuration directory that is not UTF-8.
Result<std::string> endpoint_to_json(const Endpoint& endpoint);

/// Reads the object form (undeclared keys skipped) or the array form
/// [host, tls, config]: "missing field `{}`", "duplicate field `{}`".
Result<Endpoint> endpoint_from_json(json::Value value);

}  // namespace tarvick::docker
