/*
 * Drives `uv` as a child process to choose a CPython version, build an interpreter with the
 * requested packages and check the path it reports. A full resolution validates the manifest,
 * lists interpreters as UV_PYTHON_PREFERENCE asks, picks a version, creates an output file, runs
 * `uv tool run`, reads that file back and warms the font cache. Each step needs the result of the
 * one before it, and the first error ends the run. The children of one resolution share a single
 * ResolverControl, so a stop recorded there while one child runs also ends the steps after it.
 */
#include "resolver/managed_python/resolve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/process/wait_status.hpp"
#include "common/utf8.hpp"
#include "resolver/managed_python/validate.hpp"
#include "resolver/managed_r/probe.hpp"
#include "resolver/process/capture.hpp"

namespace tarvick::resolver::managed_python {

namespace {

// The output path must stay the last argument of the command, because the script takes it from
// sys.argv[-1]. Mode "w" truncates and rewrites the existing file in place, so the descriptor that
// OutputFile already holds sees the text. Using a file keeps the path apart from whatever the
// child prints.
constexpr std::string_view kWriterScript =
    "\nimport sys\n\nwith open(sys.argv[-1], \"w\", encoding=\"utf-8\") as stream:\n    stream.write(sys.executable)\n";

// Shared by the threads of this process. The atomic increment gives each attempt its own number,
// while the pid in the name separates processes.
std::atomic<unsigned long long> output_counter{0};

/// Runs one managed Python child under the resolution's control.
Result<process::ResolverOutput> run_child(tarvick::process::Command command, process::ResolverControl& control,
                                          process::ResolutionContext& context, const std::string& program,
                                          std::string_view label) {
  // The label reaches both the runner and the message for a failed run: "managed Python version"
  // with program `uv` gives "failed to run managed Python version resolver with `uv`: ...".
  return process::spawn_and_run(control, std::move(command), context, program, label,
                                [&](const std::string& error) {
                                  return fmt::format("failed to run {} resolver with `{}`: {}", label, program, error);
                                });
}

/// VIRTUAL_ENV removed, R_LIBS of the managed library, the `uv` settings.
Result<void> prepare_uv_command(tarvick::process::Command& command, const managed_r::UvEnvironment& uv,
                                const managed_r::ResolvedManagedR* managed_r) {
  // uv treats VIRTUAL_ENV as the active environment, so an inherited value could steer its choice
  // of interpreter.
  command.env_remove("VIRTUAL_ENV");
  // A null managed_r means no managed library: R_LIBS is then left untouched. Otherwise the
  // library must pass its check before the command may refer to it.
  if (managed_r != nullptr) {
    if (auto present = managed_r::require_library(*managed_r); !present) return present;
    command.env("R_LIBS", managed_r->r_libs);
  }
  return managed_r::apply_uv_for_python(uv, command);
}

// Going through the JSON writer escapes quotes, backslashes and control characters, so the report
// stays valid JSON whatever a requirement contains.
std::string quoted(std::string_view text) { return json::to_string(json::Value::string(std::string(text))); }

// Starts with a comma, so an earlier key must already be in `out`. One item "numpy" under
// "packages" gives `"packages": [`, then `"numpy"` indented by four spaces, then `]` indented by
// two; an empty list stays on one line as `[]`.
void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += fmt::format(",\n  {}: ", quoted(key));
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\n    {}", i == 0 ? "" : ",", quoted(items[i]));
  out += "\n  ]";
}

}  // namespace

std::string_view interpreter_writer_script() { return kWriterScript; }

// `managed` does not change what uv is asked; it only tags the candidates read from this listing,
// so the caller must pass a value that fits `preference`. An empty listing is a success with no
// candidates, not an error.
Result<std::vector<PythonCandidate>> list_uv_pythons(const managed_r::UvEnvironment& uv,
                                                    const managed_r::ResolvedManagedR* managed_r,
                                                    process::ResolverControl& control,
                                                    process::ResolutionContext& context,
                                                    const std::string& preference, bool managed) {
  if (!uv.executable) return fail("managed Python resolver has no `uv` executable");
  tarvick::process::Command command(*uv.executable);
  // --all-versions keeps older patch releases in the listing, so a constraint on one of them can
  // still match. The last flag takes its value from the `preference` argument added right after
  // the loop, so nothing may come between them.
  for (std::string_view arg : {"python", "list", "--all-versions", "--color", "never", "--output-format", "json",
                               "--python-preference"}) {
    command.arg(std::string(arg));
  }
  command.arg(preference);
  if (auto prepared = prepare_uv_command(command, uv, managed_r); !prepared) return std::unexpected(prepared.error());
  auto output = run_child(std::move(command), control, context, *uv.executable, "managed Python version");
  if (!output) return std::unexpected(output.error());
  // This is a raw wait status: zero means a normal exit with code 0, and both a nonzero exit code
  // and a death by signal end up here.
  if (output->status != 0) {
    return fail(fmt::format("managed Python version resolution failed with {}: {}",
                            tarvick::process::describe_wait_status(output->status), process::failure_detail(*output)));
  }
  // A child can still exit with 0 after a stop was requested. Its listing is then dropped, so that
  // no further child is started.
  if (auto running = check_not_stopped(control, "managed Python version resolution"); !running) {
    return std::unexpected(running.error());
  }
  auto candidates = read_inventory(output->stdout_bytes, managed);
  if (!candidates) return fail(fmt::format("managed Python version resolver returned invalid output: {}", candidates.error()));
  return std::move(*candidates);
}

Result<std::vector<PythonCandidate>> inventory_for_preference(const managed_r::UvEnvironment& uv,
                                                             const managed_r::ResolvedManagedR* managed_r,
                                                             process::ResolverControl& control,
                                                             process::ResolutionContext& context) {
  auto found = uv.variables->find("UV_PYTHON_PREFERENCE");
  std::optional<std::string> preference;
  if (found != uv.variables->end()) preference = found->second;
  auto list = [&](const std::string& text, bool managed) {
    return list_uv_pythons(uv, managed_r, control, context, text, managed);
  };
  // Without a preference the system interpreters are a fallback: they are listed only when uv
  // reports no usable managed one. A failed managed listing is returned as an error and does not
  // fall through.
  if (!preference) {
    auto managed = list("only-managed", true);
    if (!managed) return managed;
    if (!managed->empty()) return order_candidates(std::move(*managed), true);
    auto system = list("only-system", false);
    if (!system) return system;
    return order_candidates(std::move(*system), false);
  }
  // Both kinds are wanted here and the preference only decides which comes first. Two separate
  // listings are made because the `managed` tag is set per listing, and order_candidates sorts by
  // that tag.
  if (*preference == "managed" || *preference == "system") {
    auto managed = list("only-managed", true);
    if (!managed) return managed;
    auto system = list("only-system", false);
    if (!system) return system;
    managed->insert(managed->end(), std::make_move_iterator(system->begin()), std::make_move_iterator(system->end()));
    return order_candidates(std::move(*managed), *preference == "managed");
  }
  if (*preference == "only-system") {
    auto system = list("only-system", false);
    if (!system) return system;
    return order_candidates(std::move(*system), false);
  }
  // Any other value, "only-managed" among them, goes to uv unchanged, and uv decides whether it is
  // acceptable. All candidates carry the same tag here, so the tag has no influence on their
  // order.
  auto other = list(*preference, true);
  if (!other) return other;
  return order_candidates(std::move(*other), true);
}

// Children report their own exit status, so callers use this after a child has finished to learn
// whether the resolution as a whole may go on.
Result<void> check_not_stopped(const process::ResolverControl& control, std::string_view label) {
  switch (control.stop_reason()) {
    case StopReason::Interrupted:
      return fail(fmt::format("{} interrupted", label));
    case StopReason::Cancelled:
      return fail(fmt::format("{} cancelled", label));
    case StopReason::NotStopped:
      return {};
  }
  return {};
}

Result<std::string> resolve_python_version(const std::vector<std::string>& constraints,
                                           const managed_r::UvEnvironment& uv,
                                           const managed_r::ResolvedManagedR* managed_r,
                                           process::ResolutionContext& context) {
  if (auto refused = validate_python_version_constraints(constraints)) return fail(std::move(*refused));
  // This call stands alone and therefore has its own control; resolve_managed_python does not go
  // through here, but keeps one control across listing, build and warm-up.
  process::ResolverControl control;
  auto candidates = inventory_for_preference(uv, managed_r, control, context);
  if (!candidates) return std::unexpected(candidates.error());
  auto selected = select_python_version(*candidates, constraints);
  if (!selected) {
    // The message for unsatisfied constraints ends in a newline, which is trimmed here.
    return fail(fmt::format("managed Python version resolution failed: {}", utf8::trim_white_space(selected.error())));
  }
  return std::move(*selected);
}

// Only the name is removed here; the descriptor is closed afterwards, when fd_ is destroyed. An
// empty path means there is nothing to unlink.
OutputFile::~OutputFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<OutputFile> allocate_output_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string directory = tmpdir != nullptr ? tmpdir : "/tmp";
  if (!directory.ends_with('/')) directory.push_back('/');
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long counter = output_counter.fetch_add(1);
    std::string path = fmt::format("{}tarvick-managed-python-{}-{}", directory, ::getpid(), counter);
    // O_EXCL with O_CREAT makes the call fail if the name exists in any form, a symbolic link
    // included, so a success means that this process created the file. O_CLOEXEC keeps the
    // descriptor out of the children, which open the file by its path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return OutputFile(std::move(path), UniqueFd(fd));
    // Only a taken name is worth another try with the next counter value. A missing directory or a
    // denied permission would fail the same way each time, so it is reported at once.
    if (errno != EEXIST) {
      return fail(fmt::format("failed to create managed Python resolver output `{}`: {}", path, os_error_text(errno)));
    }
  }
  return fail("failed to allocate managed Python resolver output path");
}

Result<process::ResolverOutput> resolve_interpreter(const python_records::PythonRequirementManifest& manifest,
                                                   const std::string& version, const OutputFile& output,
                                                   const managed_r::UvEnvironment& uv,
                                                   const managed_r::ResolvedManagedR* managed_r,
                                                   process::ResolverControl& control,
                                                   process::ResolutionContext& context) {
  if (!uv.executable) return fail("managed Python resolver has no `uv` executable");
  tarvick::process::Command command(*uv.executable);
  command.arg("tool").arg("run").arg("--isolated").arg("--python").arg(version);
  // One argument, so a value can never be read as an option of its own.
  if (manifest.exclude_newer) command.arg("--exclude-newer=" + *manifest.exclude_newer);
  for (const std::string& package : manifest.packages) command.arg("--with").arg(package);
  // The `--` ends uv's own options; what follows is the command run inside the new environment.
  // Python then sees the output path as the last element of sys.argv, where the script looks for
  // it.
  command.arg("--").arg("python").arg("-c").arg(std::string(kWriterScript)).arg(output.path());
  if (auto prepared = prepare_uv_command(command, uv, managed_r); !prepared) return std::unexpected(prepared.error());
  // Must come after prepare_uv_command, which applies the uv settings. With UV_NO_CACHE set, uv
  // works in a temporary cache that it deletes on exit, and the reported interpreter would vanish
  // with it.
  command.env_remove("UV_NO_CACHE");
  return run_child(std::move(command), control, context, *uv.executable, "managed Python");
}

// Reads through the kept descriptor rather than reopening the path. pread takes an explicit
// offset, so the descriptor's own position plays no part.
Result<std::string> read_interpreter_path(const OutputFile& output) {
  std::string content;
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(output.fd(), buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(fmt::format("failed to read managed Python resolver output `{}`: {}", output.path(),
                              os_error_text(errno)));
    }
    if (n == 0) break;
    // An interpreter path is short; a huge file is not one.
    if (content.size() > 65536) break;
    // The size test runs before the append, so at most one more buffer is added once 65536 bytes
    // are reached: content stays within 69632 bytes.
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  if (!utf8::is_valid(content)) return fail("managed Python resolver returned a non-UTF-8 path");
  std::string path(utf8::trim_white_space(content));
  struct stat info {};
  // The order matters: the empty test protects path[0], and stat fills `info` before its mode is
  // read. stat follows symbolic links, so a link to a regular file is accepted, as in virtual
  // environments, where `python` is often a link.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("managed Python resolver returned invalid interpreter `{}`", process::message_detail(path)));
  }
  return path;
}

// Runs the interpreter directly, so no uv settings are applied. The -I flag makes Python ignore
// PYTHON* variables and the user's site directory, so the import sees the built environment.
Result<void> warm_font_cache(const std::string& interpreter, process::ResolverControl& control,
                             process::ResolutionContext& context) {
  tarvick::process::Command command(interpreter);
  command.arg("-I").arg("-c").arg("import matplotlib.font_manager");
  auto output = run_child(std::move(command), control, context, interpreter, "managed Python cache warmup");
  // The exit status is not looked at: without matplotlib among the packages the import fails and
  // the resolution still goes on. An error from run_child itself is returned.
  if (!output) return std::unexpected(output.error());
  return check_not_stopped(control, "managed Python cache warmup");
}

std::string write_resolver_input(const python_records::PythonRequirementManifest& manifest,
                                 const std::string& selected_version) {
  std::string requested;
  for (const std::string& constraint : manifest.python_version) {
    // The constraints are joined for reading: ">=3.10" and "<3.13" become ">=3.10, <3.13". The
    // untouched list follows under its own key.
    requested += (requested.empty() ? "" : ", ") + constraint;
  }
  if (manifest.python_version.empty()) requested = fmt::format("{} (reticulate default)", selected_version);
  std::string out = fmt::format("{{\n  {}: {}", quoted("python"), quoted(requested));
  append_list(out, "packages", manifest.packages);
  if (!manifest.python_version.empty()) append_list(out, "python_version", manifest.python_version);
  if (manifest.exclude_newer) out += fmt::format(",\n  {}: {}", quoted("exclude_newer"), quoted(*manifest.exclude_newer));
  out += "\n}";
  return out;
}

Result<python_records::ManagedPython> resolve_managed_python(const python_records::PythonRequirementManifest& manifest,
                                                             const managed_r::UvEnvironment& uv,
                                                             const managed_r::ResolvedManagedR* managed_r,
                                                             process::ResolutionContext& context) {
  if (auto refused = validate_manifest(manifest)) return fail(std::move(*refused));
  python_records::PythonRequirementManifest canonical = python_records::canonicalize_manifest(manifest);
  process::ResolverControl control;
  auto candidates = inventory_for_preference(uv, managed_r, control, context);
  if (!candidates) return std::unexpected(candidates.error());
  auto version = select_python_version(*candidates, canonical.python_version);
  if (!version) {
    return fail(fmt::format("managed Python version resolution failed: {}", utf8::trim_white_space(version.error())));
  }
  // The file must exist before the build, which writes into it, and must outlive the read below.
  // It is unlinked when this function returns, on the error paths too.
  auto output_file = allocate_output_path();
  if (!output_file) return std::unexpected(output_file.error());
  auto built = resolve_interpreter(canonical, *version, *output_file, uv, managed_r, control, context);
  if (!built) return std::unexpected(built.error());
  // Checked before the output file is read, since a failed build may have left it empty. The
  // report shows the canonical manifest, which is what uv was given.
  if (built->status != 0) {
    return fail(fmt::format("managed Python resolution failed:\nresolver input:\n{}\nuv output:\n{}",
                            write_resolver_input(canonical, *version), process::failure_detail(*built)));
  }
  if (auto running = check_not_stopped(control, "managed Python resolution"); !running) {
    return std::unexpected(running.error());
  }
  auto interpreter = read_interpreter_path(*output_file);
  if (!interpreter) return std::unexpected(interpreter.error());
  if (auto warmed = warm_font_cache(*interpreter, control, context); !warmed) return std::unexpected(warmed.error());
  // The result carries the canonical manifest, so a worker receives the same requirements that
  // were resolved here.
  return python_records::ManagedPython{std::move(*interpreter), std::move(canonical)};
}

void export_managed_python_environment(const python_records::ManagedPython& managed,
                                       tarvick::process::Command& command) {
  // "managed" is the value by which reticulate is told to set up its own environment through uv.
  // Both variables are set on the command, not in this process.
  command.env("RETICULATE_PYTHON", "managed");
  command.env("TARVICK_MANAGED_PYTHON", python_records::write_requirement_manifest(managed.requirements));
}

}  // namespace tarvick::resolver::managed_python
