#pragma once
/// The R side of an execution host and its R package resolver: the worker's
/// `Rscript`, the command that runs `ir` (itself, or through `uv`), its
/// version check, and the resolution of requirements into a library.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/managed_r/uv_environment.hpp"
#include "resolver/process/runner.hpp"
#include "resolver/semver.hpp"

namespace tarvick::resolver::managed_r {

/// The command that runs `ir`.
struct RPackageResolver {
  std::string program;
  /// How messages name it: "ir", "uv", or the `uv` path.
  std::string display_name;
  /// Before the `ir` arguments: none for `ir`; "tool", "run", "--from",
  /// "r-lib-ir", "ir" through `uv`.
  std::vector<std::string> leading_args;
  /// The worker's Rscript.
  std::string rscript;

  friend bool operator==(const RPackageResolver&, const RPackageResolver&) = default;
};

/// The display name and the leading arguments, joined by blanks.
std::string command_line_text(const RPackageResolver& resolver);

/// `ir` run through the given `uv`.
RPackageResolver uv_tool_run_ir(const std::string& uv);

/// `ir` on PATH, else `uv` on PATH, else the session's RETICULATE_UV
/// program; a PATH `uv` is also stored in the environment. No Rscript yet.
std::optional<RPackageResolver> select_resolver(UvEnvironment& environment);

/// What discovery found on the host.
struct Discovery {
  std::string rscript;
  std::optional<RPackageResolver> resolver;
  /// No resolver, but the R installation's reticulate can supply a `uv`.
  bool reticulate_bootstrap = false;
};

/// Finds the worker's R home and its Rscript, then (when `find_resolver`)
/// the resolver; without one, asks reticulate whether it could supply a
/// `uv`.
Result<Discovery> discover_worker_r_home(UvEnvironment& environment, process::ResolutionContext& context,
                                         bool find_resolver = true);

/// The resolver of a built-in bootstrap, not yet checked.
struct BootstrapResolver {
  std::string rscript;
  std::optional<RPackageResolver> resolver;
};

/// Checks the resolver's version (finding it through reticulate first when
/// there is none); the checked command with the bootstrap's Rscript.
Result<RPackageResolver> check_resolver(const BootstrapResolver& bootstrap, UvEnvironment& environment,
                                        process::ResolutionContext& context);

/// Resolves the requirements into a library with the checked resolver.
Result<ResolvedManagedR> resolve_packages(const RPackageResolver& resolver,
                                          const std::vector<std::string>& requirements,
                                          process::ResolverControl& control, process::ResolutionContext& context);

/// The whole chain on this host, for a session whose resolver was never
/// discovered.
Result<ResolvedManagedR> resolve_r_environment(const std::vector<std::string>& requirements,
                                               process::ResolutionContext& context);

/// The lowest `ir` release that works with this program.
semver::Version minimum_ir_version();

}  // namespace tarvick::resolver::managed_r
