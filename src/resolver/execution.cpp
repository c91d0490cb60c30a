// Choosing this host or the SSH target for each kind of resolution.

#include "resolver/execution.hpp"

#include "common/poison.hpp"
#include "resolver/managed_duckdb/resolver.hpp"
#include "resolver/managed_python/resolve.hpp"
#include "resolver/managed_r/probe.hpp"

namespace tarvick::resolver::execution {

namespace {

// Null means that Python is resolved without a managed R library; the SSH calls take that as an
// empty optional, the local ones as the null pointer itself.
std::optional<RemoteManagedR> remote_of(const managed_r::ResolvedManagedR* managed_r) {
  if (managed_r == nullptr) return std::nullopt;
  return to_remote(*managed_r);
}

// A remote `uv` here is a caller's mistake, so it throws instead of returning a Result error.
void require_local(bool remote) {
  if (remote) throw InvariantViolation("remote uv stays remote");
}

}  // namespace

// Keeps just the fields that resolve_r_packages fills from a remote answer, so a remote
// environment passes back to its host unchanged.
RemoteManagedR to_remote(const managed_r::ResolvedManagedR& managed_r) {
  return RemoteManagedR{managed_r.library, managed_r.r_libs, managed_r.requirements};
}

// A given `ssh` wins even if `local` is set too, and `local` may then be null.
Result<managed_r::ResolvedManagedR> resolve_r_packages(const managed_r::RPackageResolver* local, SshPreparation* ssh,
                                                       const std::vector<std::string>& requirements,
                                                       process::ResolutionContext& context) {
  if (ssh != nullptr) {
    Result<RemoteManagedR> remote = ssh->managed_r(requirements, context);
    if (!remote) return std::unexpected(remote.error());
    // The third field stays empty because RemoteManagedR has no Rscript to give. Later calls with
    // this record must therefore pass `ssh` again: the local DuckDB road, for one, runs the
    // record's rscript.
    return managed_r::ResolvedManagedR{std::move(remote->library), std::move(remote->r_libs), {},
                                       std::move(remote->requirements)};
  }
  // Tested after the SSH road, so a missing local resolver matters only when the work would run
  // here.
  if (local == nullptr) throw InvariantViolation("R package resolution needs a configured resolver");
  // Lives on this stack frame, so it covers this one resolution and ends with it.
  process::ResolverControl control;
  return managed_r::resolve_packages(*local, requirements, control, context);
}

// Differs from resolve_python only on the SSH road, where it calls python_preparation instead of
// python; the local call is the same. `uv` is used only locally.
Result<python_records::ManagedPython> resolve_python_for_start(
    const python_records::PythonRequirementManifest& manifest, const managed_r::UvEnvironment& uv,
    const managed_r::ResolvedManagedR* managed_r, SshPreparation* ssh, process::ResolutionContext& context) {
  if (ssh != nullptr) return ssh->python_preparation(manifest, remote_of(managed_r), context);
  return managed_python::resolve_managed_python(manifest, uv, managed_r, context);
}

Result<python_records::ManagedPython> resolve_python(const python_records::PythonRequirementManifest& manifest,
                                                     const managed_r::UvEnvironment& uv,
                                                     const managed_r::ResolvedManagedR* managed_r,
                                                     SshPreparation* ssh, process::ResolutionContext& context) {
  if (ssh != nullptr) return ssh->python(manifest, remote_of(managed_r), context);
  return managed_python::resolve_managed_python(manifest, uv, managed_r, context);
}

// Takes the same two roads as the Python resolvers, but returns a version text and not an
// environment; `uv` again plays no part over SSH.
Result<std::string> resolve_python_version(const std::vector<std::string>& constraints,
                                           const managed_r::UvEnvironment& uv,
                                           const managed_r::ResolvedManagedR* managed_r, SshPreparation* ssh,
                                           process::ResolutionContext& context) {
  if (ssh != nullptr) return ssh->python_version(constraints, remote_of(managed_r), context);
  return managed_python::resolve_python_version(constraints, uv, managed_r, context);
}

// The library is a reference, not a pointer as for Python, because the extensions are installed by
// that library's own R packages and there is no road without one.
Result<void> install_duckdb_extensions(SshPreparation* ssh, const managed_r::ResolvedManagedR& managed_r,
                                       const std::vector<std::string>& extensions,
                                       process::ResolutionContext& context) {
  if (ssh != nullptr) return ssh->duckdb(to_remote(managed_r), extensions, context);
  return managed_duckdb::resolve_extensions(managed_r, extensions, context);
}

Result<std::string> resolve_reticulate_uv(const managed_r::RPackageResolver& configured,
                                          const managed_r::ResolvedManagedR& managed_r,
                                          const managed_r::UvEnvironment& uv, bool remote,
                                          process::ResolutionContext& context) {
  // Comes first, so a remote `uv` throws before any local work starts. Of `configured` only the
  // Rscript is used.
  require_local(remote);
  return managed_r::resolve_reticulate_uv(configured.rscript, managed_r, uv, context);
}

void adopt_reticulate_uv(managed_r::UvEnvironment& uv, bool remote, const std::string& path) {
  // Throws before `uv` is touched, leaving the environment as it was.
  require_local(remote);
  managed_r::adopt_uv(uv, path, true);
}

}  // namespace tarvick::resolver::execution
