/*
 * Runs a short R script through `Rscript` and turns its exit status and output into a `uv` path or
 * a message. inspect_ambient_reticulate hands back the raw output, which the caller reads itself
 * or passes to interpret_probe; resolve_reticulate_uv does both steps against a managed library.
 * The exit codes are a contract between the script and interpret_probe, and discover_worker_r_home
 * tests two of them as well, so they must change together.
 */
#include "resolver/managed_r/probe.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "common/process/wait_status.hpp"
#include "common/utf8.hpp"

namespace tarvick::resolver::managed_r {

namespace {

// Calls are spelled with `base::` so that a masking definition cannot replace them, and the local
// `quit` skips saving the workspace and running `.Last`. The `--probe` test stands before the call
// to `uv_binary`, so a run that takes that branch cannot end with 44. `writeLines` supplies the
// newline that interpret_probe insists on.
constexpr std::string_view kScript = R"(base::local({
  quit <- function(status) base::quit(save = "no", status = status, runLast = FALSE)
  if (base::length(base::find.package("reticulate", quiet = TRUE)) == 0L) quit(42L)
  namespace <- base::loadNamespace("reticulate")
  if (!base::exists("uv_binary", envir = namespace, inherits = FALSE)) quit(43L)
  if (base::identical(base::commandArgs(trailingOnly = TRUE), "--probe")) quit(0L)
  uv <- base::get("uv_binary", envir = namespace, inherits = FALSE)()
  if (!base::is.character(uv) || base::length(uv) != 1L || base::is.na(uv) || !base::nzchar(uv)) quit(44L)
  base::writeLines(base::enc2utf8(uv))
}))";

bool is_regular_file(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes; a failing stat counts as "not
  // a file".
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string_view probe_script() { return kScript; }

std::string probe_failure(const process::ResolverOutput& output) {
  return fmt::format("reticulate `uv` resolution failed with {}: {}", tarvick::process::describe_wait_status(output.status),
                     process::failure_detail(output));
}

Result<std::optional<std::string>> interpret_probe(const process::ResolverOutput& output, bool allow_missing) {
  if (output.status != 0) {
    // A process killed by a signal has no exit code, so WIFEXITED must hold before the code is
    // read.
    if (allow_missing && WIFEXITED(output.status)) {
      int code = WEXITSTATUS(output.status);
      // This is a success holding an empty optional, which lets the caller tell "no `uv` here"
      // from a failed probe.
      if (code == 42 || code == 43 || code == 44) return std::optional<std::string>();
    }
    return fail(probe_failure(output));
  }
  const std::string& out = output.stdout_bytes;
  if (!utf8::is_valid(out)) return fail("reticulate `uv` resolver returned a non-UTF-8 path");
  // Exactly one non-empty line is accepted: the first line break must also be the last byte. For
  // "/a/uv\n" the size is 6 and the break is found at 5. Extra lines or a carriage return would
  // otherwise end up inside the path.
  if (out.size() < 2 || out.back() != '\n' || out.find_first_of("\n\r") != out.size() - 1) {
    return fail("reticulate `uv` resolver returned an invalid path line");
  }
  std::string path = out.substr(0, out.size() - 1);
  if (path.empty() || path[0] != '/' || !is_regular_file(path)) {
    return fail(fmt::format("reticulate `uv` resolver returned invalid executable `{}`", path));
  }
  return std::optional<std::string>(std::move(path));
}

Result<process::ResolverOutput> inspect_ambient_reticulate(process::ResolverControl& control,
                                                           process::ResolutionContext& context,
                                                           const std::string& rscript,
                                                           const UvEnvironment& environment, bool probe_only) {
  tarvick::process::Command command(rscript);
  command.arg("--vanilla").arg("-e").arg(std::string(kScript));
  if (probe_only) command.arg("--probe");
  // RETICULATE_UV is set to "managed" for the child whatever selection the environment holds,
  // since the question is about reticulate's own `uv`.
  apply_reticulate_uv(*environment.variables, command, "managed");
  return process::spawn_and_run(control, std::move(command), context, rscript, "ambient reticulate `uv`",
                                [&](const std::string& error) {
                                  return fmt::format("failed to inspect ambient reticulate with `{}`: {}", rscript,
                                                     error);
                                });
}

Result<void> require_library(const ResolvedManagedR& managed_r) {
  if (!is_directory(managed_r.library)) {
    return fail(fmt::format("resolved R library `{}` no longer exists", managed_r.library));
  }
  return {};
}

Result<std::string> resolve_reticulate_uv(const std::string& rscript, const ResolvedManagedR& managed_r,
                                          const UvEnvironment& environment, process::ResolutionContext& context) {
  process::ResolverControl control;
  tarvick::process::Command command(rscript);
  command.arg("--vanilla").arg("-e").arg(std::string(kScript));
  // Checked before the run, so that a deleted library gets its own message instead of showing up
  // as a reticulate failure.
  if (auto present = require_library(managed_r); !present) return std::unexpected(present.error());
  // This sets the run apart from inspect_ambient_reticulate: R searches the managed library first
  // and so loads the reticulate found there.
  command.env("R_LIBS", managed_r.r_libs);
  apply_reticulate_uv(*environment.variables, command, "managed");
  auto output = process::spawn_and_run(control, std::move(command), context, rscript, "`uv`",
                                       [&](const std::string& error) {
                                         return fmt::format("failed to resolve `uv` with `{}`: {}", rscript, error);
                                       });
  if (!output) return std::unexpected(output.error());
  // With `false`, codes 42 to 44 become errors too, so a successful result holds a path and the
  // double dereference below is valid.
  auto uv = interpret_probe(*output, false);
  if (!uv) return std::unexpected(uv.error());
  return std::move(**uv);
}

}  // namespace tarvick::resolver::managed_r
