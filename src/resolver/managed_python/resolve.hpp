#pragma once
/// Managed Python through `uv`: the inventory of interpreters and the choice
/// of a version, the build of an interpreter with the requested packages
/// (which reports its own path through a private file), the font-cache
/// warm-up, and the variables that hand the result to a starting worker.
/// Every child runs under the resolution's one control.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "python_records/records.hpp"
#include "resolver/managed_python/selection.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/managed_r/uv_environment.hpp"
#include "resolver/process/runner.hpp"

namespace tarvick::resolver::managed_python {

/// One inventory listing with the given `--python-preference`.
Result<std::vector<PythonCandidate>> list_uv_pythons(const managed_r::UvEnvironment& uv,
                                                    const managed_r::ResolvedManagedR* managed_r,
                                                    process::ResolverControl& control,
                                                    process::ResolutionContext& context,
                                                    const std::string& preference, bool managed);

/// The listings UV_PYTHON_PREFERENCE asks for, ordered for selection.
Result<std::vector<PythonCandidate>> inventory_for_preference(const managed_r::UvEnvironment& uv,
                                                             const managed_r::ResolvedManagedR* managed_r,
                                                             process::ResolverControl& control,
                                                             process::ResolutionContext& context);

/// "{label} interrupted" or "{label} cancelled" when the control was stopped.
Result<void> check_not_stopped(const process::ResolverControl& control, std::string_view label);

/// Validates the constraints and picks a version from `uv`'s inventory.
Result<std::string> resolve_python_version(const std::vector<std::string>& constraints,
                                           const managed_r::UvEnvironment& uv,
                                           const managed_r::ResolvedManagedR* managed_r,
                                           process::ResolutionContext& context);

/// The file through which a built interpreter reports its path: created
/// exclusively with mode 0600 in the temporary directory, and read back
/// through the descriptor kept open, so nobody else can read it, swap it or
/// plant its content. Removed when the value ends.
class OutputFile {
 public:
  OutputFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

/// "tarvick-managed-python-{pid}-{counter}" in TMPDIR (or /tmp), the next
/// free name within 100 attempts.
Result<OutputFile> allocate_output_path();

/// Runs `uv tool run` to build the interpreter, which writes its path to
/// the output file.
Result<process::ResolverOutput> resolve_interpreter(const python_records::PythonRequirementManifest& manifest,
                                                   const std::string& version, const OutputFile& output,
                                                   const managed_r::UvEnvironment& uv,
                                                   const managed_r::ResolvedManagedR* managed_r,
                                                   process::ResolverControl& control,
                                                   process::ResolutionContext& context);

/// The interpreter path the build wrote.
Result<std::string> read_interpreter_path(const OutputFile& output);

/// Imports matplotlib's font manager once in the new interpreter; its
/// failure does not matter, a stop does.
Result<void> warm_font_cache(const std::string& interpreter, process::ResolverControl& control,
                             process::ResolutionContext& context);

/// The report of what was asked of `uv`, pretty JSON.
std::string write_resolver_input(const python_records::PythonRequirementManifest& manifest,
                                 const std::string& selected_version);

/// The whole resolution of a manifest into a managed interpreter.
Result<python_records::ManagedPython> resolve_managed_python(const python_records::PythonRequirementManifest& manifest,
                                                             const managed_r::UvEnvironment& uv,
                                                             const managed_r::ResolvedManagedR* managed_r,
                                                             process::ResolutionContext& context);

/// RETICULATE_PYTHON "managed" and TARVICK_MANAGED_PYTHON with the compact
/// manifest, on a starting worker's command. The interpreter path is not
/// passed: the worker resolves it again through reticulate.
void export_managed_python_environment(const python_records::ManagedPython& managed,
                                       tarvick::process::Command& command);

/// The interpreter-writer script run with `python -c`.
std::string_view interpreter_writer_script();

}  // namespace tarvick::resolver::managed_python
