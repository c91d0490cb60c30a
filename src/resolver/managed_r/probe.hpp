#pragma once
/// The reticulate `uv` probe: an R script run with the worker's `Rscript`
/// that asks the R package reticulate for the `uv` it keeps for itself.
/// Its exit codes: 0 success (the path printed, or in probe mode reticulate
/// with `uv_binary` present), 42 reticulate not installed, 43 no
/// `uv_binary` in its namespace, 44 `uv_binary` gave no usable path.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/managed_r/uv_environment.hpp"
#include "resolver/process/runner.hpp"

namespace tarvick::resolver::managed_r {

/// The probe's R source.
std::string_view probe_script();

/// Reads a probe's result: the `uv` path; nothing for exit codes 42 to 44
/// when a missing `uv` is allowed; otherwise a message.
Result<std::optional<std::string>> interpret_probe(const process::ResolverOutput& output, bool allow_missing);

/// "reticulate `uv` resolution failed with {status}: {detail}".
std::string probe_failure(const process::ResolverOutput& output);

/// Runs the probe with the worker's `Rscript` and the server's R libraries,
/// in probe mode (reticulate present?) or full mode (its `uv` path).
Result<process::ResolverOutput> inspect_ambient_reticulate(process::ResolverControl& control,
                                                           process::ResolutionContext& context,
                                                           const std::string& rscript,
                                                           const UvEnvironment& environment, bool probe_only);

/// Runs the probe through a managed R library: the `uv` that library's
/// reticulate provides.
Result<std::string> resolve_reticulate_uv(const std::string& rscript, const ResolvedManagedR& managed_r,
                                          const UvEnvironment& environment, process::ResolutionContext& context);

/// The managed library must still be there before anything runs with it.
Result<void> require_library(const ResolvedManagedR& managed_r);

}  // namespace tarvick::resolver::managed_r
