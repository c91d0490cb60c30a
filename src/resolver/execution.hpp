#pragma once
/// Where a resolution runs: on this host as resolver children, or on the
/// session's SSH target through its preparation session. Each entry tests
/// its execution host first and takes exactly one of the two roads; nothing
/// is retried on the other host after a failure. A `uv` that belongs to the
/// SSH host is never resolved or stored here ("remote uv stays remote").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "python_records/records.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "resolver/managed_r/uv_environment.hpp"
#include "resolver/process/runner.hpp"

namespace tarvick::resolver::execution {

/// A managed R environment as it travels to the SSH host: the local
/// `Rscript` stays behind, the remote host uses its own.
struct RemoteManagedR {
  std::string library;
  std::string r_libs;
  std::vector<std::string> requirements;
  friend bool operator==(const RemoteManagedR&, const RemoteManagedR&) = default;
};
RemoteManagedR to_remote(const managed_r::ResolvedManagedR& managed_r);

/// The host's answer to `Bootstrap` when it has no R package resolver at
/// all: neither `ir` nor a reticulate that can supply `uv`.
inline constexpr std::string_view kRemoteResolutionUnavailable = "remote dynamic environment resolution is unavailable";

/// The client side of an SSH target's preparation session, one operation per
/// call. Each registers its control through `context`, so the session's
/// lifecycle reaches the remote resolver, and returns the remote result or
/// the remote failure's message.
class SshPreparation {
 public:
  virtual ~SshPreparation() = default;
  /// `Bootstrap`: checks the remote R package resolver.
  virtual Result<void> bootstrap(process::ResolutionContext& context) = 0;
  /// `R`: resolves the requirements into a remote library.
  virtual Result<RemoteManagedR> managed_r(const std::vector<std::string>& requirements,
                                           process::ResolutionContext& context) = 0;
  /// `Python`, for a worker start or a requirement preparation.
  virtual Result<python_records::ManagedPython> python_preparation(
      const python_records::PythonRequirementManifest& requirements, const std::optional<RemoteManagedR>& r,
      process::ResolutionContext& context) = 0;
  /// `Python`, for a worker's own `resolve_python`.
  virtual Result<python_records::ManagedPython> python(const python_records::PythonRequirementManifest& requirements,
                                                       const std::optional<RemoteManagedR>& r,
                                                       process::ResolutionContext& context) = 0;
  /// `PythonVersion`: the selected version text.
  virtual Result<std::string> python_version(const std::vector<std::string>& constraints,
                                             const std::optional<RemoteManagedR>& r,
                                             process::ResolutionContext& context) = 0;
  /// `Duckdb`: installs the extensions with the remote library's R.
  virtual Result<void> duckdb(const RemoteManagedR& r, const std::vector<std::string>& extensions,
                              process::ResolutionContext& context) = 0;
};

/// Resolves R requirements with the configured resolver: the local one, or
/// the SSH target's when `ssh` is given.
Result<managed_r::ResolvedManagedR> resolve_r_packages(const managed_r::RPackageResolver* local, SshPreparation* ssh,
                                                       const std::vector<std::string>& requirements,
                                                       process::ResolutionContext& context);

/// A managed Python for a worker start or a requirement preparation.
Result<python_records::ManagedPython> resolve_python_for_start(
    const python_records::PythonRequirementManifest& manifest, const managed_r::UvEnvironment& uv,
    const managed_r::ResolvedManagedR* managed_r, SshPreparation* ssh, process::ResolutionContext& context);

/// A managed Python for the worker's own request.
Result<python_records::ManagedPython> resolve_python(const python_records::PythonRequirementManifest& manifest,
                                                     const managed_r::UvEnvironment& uv,
                                                     const managed_r::ResolvedManagedR* managed_r,
                                                     SshPreparation* ssh, process::ResolutionContext& context);

/// A Python version for constraints.
Result<std::string> resolve_python_version(const std::vector<std::string>& constraints,
                                           const managed_r::UvEnvironment& uv,
                                           const managed_r::ResolvedManagedR* managed_r, SshPreparation* ssh,
                                           process::ResolutionContext& context);

/// Installs DuckDB extensions into the managed R library.
Result<void> install_duckdb_extensions(SshPreparation* ssh, const managed_r::ResolvedManagedR& managed_r,
                                       const std::vector<std::string>& extensions,
                                       process::ResolutionContext& context);

/// The `uv` that a managed library's reticulate supplies; this host only.
Result<std::string> resolve_reticulate_uv(const managed_r::RPackageResolver& configured,
                                          const managed_r::ResolvedManagedR& managed_r,
                                          const managed_r::UvEnvironment& uv, bool remote,
                                          process::ResolutionContext& context);

/// Stores a found `uv` as the environment's executable and selection where
/// it has none; this host only.
void adopt_reticulate_uv(managed_r::UvEnvironment& uv, bool remote, const std::string& path);

}  // namespace tarvick::resolver::execution
