/*
 * Finds the worker's `Rscript`, picks a command that can run `ir`, checks its version and has it
 * resolve requirements into a library whose path comes back on stdout. There are two routes:
 * discover_worker_r_home, check_resolver and resolve_packages as separate steps with the caller
 * carrying the results, or resolve_r_environment in one call. Both try select_resolver first and
 * ask reticulate only when it finds nothing. A selected resolver has an empty `rscript` until its
 * version has been checked, and resolve_packages needs that field filled.
 */
#include "resolver/managed_r/resolver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/process/wait_status.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "resolver/managed_r/probe.hpp"
#include "resolver/process/capture.hpp"

namespace tarvick::resolver::managed_r {

namespace {

// `cat` adds no newline, so stdout is the bare path and resolve_packages uses it untrimmed.
// `mustWork` turns a missing directory into an R error, hence a non-zero status.
constexpr std::string_view kLibraryScript =
    R"(base::cat(base::normalizePath(base::.libPaths()[[1L]], winslash = "/", mustWork = TRUE)))";

// Both "/opt/R" and "/opt/R/" give "/opt/R/bin/Rscript".
std::string rscript_under(std::string_view home) {
  std::string path(home);
  if (!path.ends_with('/')) path.push_back('/');
  return path + "bin/Rscript";
}

/// The worker's Rscript: under R_HOME when it is set, else under the home
/// that `R RHOME` prints.
Result<std::string> worker_rscript(process::ResolverControl& control, process::ResolutionContext& context) {
  // An R_HOME that is set but empty does not fall through to `R RHOME`: its first character is the
  // terminator, not a slash, so it is refused.
  if (const char* home = std::getenv("R_HOME")) {
    // A relative R_HOME would name a directory under the working directory.
    if (home[0] != '/') return fail(fmt::format("R_HOME `{}` is not an absolute path", home));
    std::string rscript = rscript_under(home);
    // Said here, before anything runs it: a later failure to run it would
    // read as a problem of whatever was being run, not of R_HOME.
    struct stat status {};
    // Only a path that does not exist is reported here. Other stat errors, such as a denied
    // permission, are left to surface when Rscript is run.
    if (::stat(rscript.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return fail(
          fmt::format("R was not found at R_HOME `{}`: `{}` does not exist; unset R_HOME or point it at an R "
                      "installation",
                      home, rscript));
    }
    return rscript;
  }
  // With no `R` found on PATH the bare name is still used, which leaves the problem to be reported
  // by the run itself.
  tarvick::process::Command command(find_on_path("R").value_or("R"));
  command.arg("RHOME");
  auto output = process::spawn_and_run(control, std::move(command), context, "R", "worker R home",
                                       [](const std::string& error) {
                                         return fmt::format("failed to discover the worker R home with `{}`: {}",
                                                            "R", error);
                                       });
  if (!output) return std::unexpected(output.error());
  if (output->status != 0) {
    return fail(fmt::format("worker R home discovery failed with {}: {}",
                            tarvick::process::describe_wait_status(output->status),
                            process::message_detail(output->stderr_bytes)));
  }
  if (!utf8::is_valid(output->stdout_bytes)) {
    return fail(fmt::format("worker R returned a non-UTF-8 home path: {}", "invalid UTF-8 sequence"));
  }
  // Trimming takes off the line end printed after the path; output of nothing but blanks becomes
  // empty and is refused, as it would otherwise yield "/bin/Rscript".
  std::string_view home = utf8::trim_white_space(output->stdout_bytes);
  if (home.empty()) return fail("worker R returned an empty home path");
  return rscript_under(home);
}

// Uses the same program and leading arguments as resolve_packages, so the version checked is that
// of the command run later. Through `uv` this means `uv tool run --from r-lib-ir ir --version`.
Result<void> check_version(const RPackageResolver& resolver, process::ResolverControl& control,
                           process::ResolutionContext& context) {
  tarvick::process::Command command(resolver.program);
  for (const std::string& arg : resolver.leading_args) command.arg(arg);
  command.arg("--version");
  std::string text = command_line_text(resolver);
  auto output = process::spawn_and_run(control, std::move(command), context, resolver.display_name, "R package",
                                       [&](const std::string& error) {
                                         return fmt::format(
                                             "failed to check R package resolver version with `{}`: {}", text, error);
                                       });
  if (!output) return std::unexpected(output.error());
  if (output->status != 0) {
    return fail(fmt::format("failed to check R package resolver version with {}: {}",
                            tarvick::process::describe_wait_status(output->status),
                            process::failure_detail(*output)));
  }
  if (!utf8::is_valid(output->stdout_bytes)) return fail("R package resolver returned a non-UTF-8 version");
  std::string_view trimmed = utf8::trim_white_space(output->stdout_bytes);
  std::optional<semver::Version> found;
  // The expected output is "ir 0.4.0", whose version starts at index 3. The size test guards the
  // look at index 2, and the blank required there keeps out other names that begin with "ir".
  if (trimmed.size() > 2 && trimmed.starts_with("ir") && trimmed[2] == ' ') found = semver::parse(trimmed.substr(3));
  if (!found) {
    return fail(fmt::format("R package resolution requires `ir` {} or later; could not parse `{}`", "0.4.0",
                            process::message_detail(trimmed)));
  }
  // Equal versions pass: 0.4.0 is accepted, 0.3.9 refused.
  if (semver::compare(*found, minimum_ir_version()) < 0) {
    return fail(fmt::format("R package resolution requires `ir` {} or later; found `ir` {}", "0.4.0",
                            trimmed.substr(3)));
  }
  return {};
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// check_version spells "0.4.0" out in its two messages, so a new minimum has to be changed there
// as well.
semver::Version minimum_ir_version() { return semver::Version{.major = 0, .minor = 4, .patch = 0, .pre = {}, .build = {}}; }

// For messages only: arguments are not quoted, and the command itself is built from the separate
// fields.
std::string command_line_text(const RPackageResolver& resolver) {
  std::string text = resolver.display_name;
  for (const std::string& arg : resolver.leading_args) text += " " + arg;
  return text;
}

RPackageResolver uv_tool_run_ir(const std::string& uv) {
  return RPackageResolver{uv, uv, {"tool", "run", "--from", "r-lib-ir", "ir"}, {}};
}

// Changes the environment as well as returning a command, so callers should pass the one they go
// on using.
std::optional<RPackageResolver> select_resolver(UvEnvironment& environment) {
  auto uv = find_on_path("uv");
  // Done even when `ir` wins below, because apply_uv_for_python needs a `uv` from the same
  // environment.
  if (uv) adopt_uv(environment, *uv, false);
  if (auto ir = find_on_path("ir")) return RPackageResolver{*ir, "ir", {}, {}};
  if (uv) {
    RPackageResolver resolver = uv_tool_run_ir(*uv);
    // Replaces the full path that uv_tool_run_ir puts in messages.
    resolver.display_name = "uv";
    return resolver;
  }
  // Reached only without a `uv` on PATH, so the selection is still the one the caller passed in.
  // "managed" names no program; it falls through to the empty result, which sends callers to the
  // reticulate probe.
  if (environment.selection && *environment.selection != "managed") {
    std::string program = *environment.selection;
    // A bare name is looked up safely; a path is the user's own choice.
    if (program.find('/') == std::string::npos) program = find_on_path(program).value_or(program);
    RPackageResolver resolver = uv_tool_run_ir(program);
    // Messages show the selection as it was given, not the path it was looked up to.
    resolver.display_name = *environment.selection;
    return resolver;
  }
  return std::nullopt;
}

Result<Discovery> discover_worker_r_home(UvEnvironment& environment, process::ResolutionContext& context,
                                         bool find_resolver) {
  process::ResolverControl control;
  auto rscript = worker_rscript(control, context);
  if (!rscript) return std::unexpected(rscript.error());
  // Without the search the environment stays untouched and no probe is run.
  if (!find_resolver) return Discovery{*rscript, std::nullopt, false};
  Discovery discovery{*rscript, select_resolver(environment), false};
  if (discovery.resolver) return discovery;
  auto probe = inspect_ambient_reticulate(control, context, *rscript, environment, true);
  if (!probe) return std::unexpected(probe.error());
  // Codes 42 and 43 mean that reticulate cannot supply a `uv`. That is a valid finding, so the
  // flag stays false and discovery succeeds with no resolver. Any other non-zero status, a signal
  // included, is an error.
  if (probe->status == 0) {
    discovery.reticulate_bootstrap = true;
  } else if (!WIFEXITED(probe->status) || (WEXITSTATUS(probe->status) != 42 && WEXITSTATUS(probe->status) != 43)) {
    return fail(probe_failure(*probe));
  }
  return discovery;
}

Result<RPackageResolver> check_resolver(const BootstrapResolver& bootstrap, UvEnvironment& environment,
                                        process::ResolutionContext& context) {
  process::ResolverControl control;
  RPackageResolver resolver;
  if (bootstrap.resolver) {
    resolver = *bootstrap.resolver;
  } else {
    // Discovery asks only whether reticulate has `uv_binary`; the path itself is fetched here, by
    // the full script.
    auto probe = inspect_ambient_reticulate(control, context, bootstrap.rscript, environment, false);
    if (!probe) return std::unexpected(probe.error());
    auto uv = interpret_probe(*probe, false);
    if (!uv) return std::unexpected(uv.error());
    // Marks the path as reticulate's own, unless an executable was already stored, so that
    // apply_uv_for_python can later derive the cache directories from it.
    adopt_uv(environment, **uv, true);
    resolver = uv_tool_run_ir(**uv);
  }
  if (auto checked = check_version(resolver, control, context); !checked) return std::unexpected(checked.error());
  // The bootstrap's Rscript replaces whatever the copied resolver carried, so the library is built
  // for the R that discovery found.
  resolver.rscript = bootstrap.rscript;
  return resolver;
}

// Expects a resolver that has passed check_version and has its `rscript` set; neither is tested
// here.
Result<ResolvedManagedR> resolve_packages(const RPackageResolver& resolver,
                                          const std::vector<std::string>& requirements,
                                          process::ResolverControl& control, process::ResolutionContext& context) {
  tarvick::process::Command command(resolver.program);
  for (const std::string& arg : resolver.leading_args) command.arg(arg);
  command.arg("run").arg("--rscript").arg(resolver.rscript);
  // Requirements are passed as separate arguments with a flag each: "DBI" and "dplyr" give `--with
  // DBI --with dplyr`.
  for (const std::string& requirement : requirements) command.arg("--with").arg(requirement);
  command.arg("--isolated").arg("--vanilla").arg("-e").arg(std::string(kLibraryScript));
  command.env("IR_NO_LOCAL_SOURCES", "1").env("PKG_SUBPROCESS_TIMEOUT", "60000");
  std::string text = command_line_text(resolver);
  auto output = process::spawn_and_run(control, std::move(command), context, resolver.display_name, "R package",
                                       [&](const std::string& error) {
                                         return fmt::format("failed to run R package resolver with `{}`: {}", text,
                                                            error);
                                       });
  if (!output) return std::unexpected(output.error());
  if (output->status != 0) {
    return fail(fmt::format("R package resolution failed with {}: {}",
                            tarvick::process::describe_wait_status(output->status),
                            process::failure_detail(*output)));
  }
  if (!utf8::is_valid(output->stdout_bytes)) return fail("R package resolver returned a non-UTF-8 path");
  const std::string& library = output->stdout_bytes;
  // The path must be absolute and name an existing directory, since the whole of stdout is taken
  // as the path and any stray output would make it wrong.
  if (library.empty() || library[0] != '/' || !is_directory(library)) {
    return fail(fmt::format("R package resolver returned invalid library `{}`", process::message_detail(library)));
  }
  // R_LIBS is split at colons, so a library path containing one would be read as two directories.
  if (library.find(':') != std::string::npos) {
    return fail(fmt::format("failed to construct R library path: path segment contains separator `{}`", ":"));
  }
  // The new library goes first so that its packages are found before the server's. With library
  // "/c/lib" and a server R_LIBS of "/a:/b" the result is "/c/lib:/a:/b".
  std::string r_libs = library;
  if (const char* server_libs = std::getenv("R_LIBS")) {
    for (std::string_view entry : split(server_libs, ':')) r_libs += fmt::format(":{}", entry);
  }
  return ResolvedManagedR{library, std::move(r_libs), resolver.rscript, requirements};
}

Result<ResolvedManagedR> resolve_r_environment(const std::vector<std::string>& requirements,
                                               process::ResolutionContext& context) {
  // One control serves all the runs of this chain, whereas the environment below is local, so a
  // `uv` adopted here is forgotten on return.
  process::ResolverControl control;
  UvEnvironment environment = reticulate_uv_environment();
  auto rscript = worker_rscript(control, context);
  if (!rscript) return std::unexpected(rscript.error());
  auto resolver = select_resolver(environment);
  if (!resolver) {
    auto probe = inspect_ambient_reticulate(control, context, *rscript, environment, false);
    if (!probe) return std::unexpected(probe.error());
    // With `true`, a missing `uv` comes back as an empty optional, which allows the message below
    // to name both programs that would help.
    auto uv = interpret_probe(*probe, true);
    if (!uv) return std::unexpected(uv.error());
    if (!*uv) return fail("dynamic environment resolution requires `ir` or `uv`");
    adopt_uv(environment, **uv, true);
    resolver = uv_tool_run_ir(**uv);
  }
  if (auto checked = check_version(*resolver, control, context); !checked) return std::unexpected(checked.error());
  // select_resolver and uv_tool_run_ir leave this empty, and resolve_packages passes it to `ir` as
  // `--rscript`.
  resolver->rscript = *rscript;
  return resolve_packages(*resolver, requirements, control, context);
}

}  // namespace tarvick::resolver::managed_r
