/*
 * Proves from inside an image that R and Python are usable there, going from finding R to loading
 * its library, running Python and asking R for packages. The R home found first supplies both the
 * library path and the `Rscript` that is run last. Programs are started through `run_check`, which
 * turns a failed start or a bad exit into a message, and the first error is returned unchanged to
 * the caller.
 */
#include "launcher/image_runtime_probe.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/languages.hpp"
#include "common/process/wait_status.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "vorrel/command.hpp"
#include "vorrel/run_program.hpp"

namespace tarvick::launcher {

namespace {

// `sys.exit` with a string prints it to standard error and exits with status 1, so `run_check`
// reports the version message as the failure text.
constexpr std::string_view kPythonCheck =
    "import sys\nif sys.version_info < (3, 10):\n    sys.exit(\"Tarvick requires Python 3.10 or later\")\n";

// `stat` follows symbolic links, so a link to a regular file passes, while a missing path or a
// dangling link gives false.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// Prints, one a line, the packages among its arguments that R cannot find.
constexpr std::string_view kMissingPackages =
    "wanted <- commandArgs(trailingOnly = TRUE)\n"
    "found <- vapply(wanted, function(p) nzchar(system.file(package = p)), logical(1))\n"
    "cat(wanted[!found], sep = \"\\n\")\n";

/// The languages the server offers, as it passes them on (all when unset).
Result<EnabledLanguages> enabled_languages() {
  const char* value = std::getenv("TARVICK_LANGUAGES");
  // Unset and empty stay distinct for the parser: the first arrives as nullopt, the second as an
  // empty view.
  std::optional<EnabledLanguages> enabled =
      parse_enabled_languages(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
  if (!enabled) {
    return fail("container TARVICK_LANGUAGES must be a comma-separated subset of `r`, `python`, and `sql`");
  }
  return *enabled;
}

// An unknown name counts as disabled, so a language added to `kLanguageNeeds` must be added here
// too or its packages are skipped without an error.
bool language_enabled(const EnabledLanguages& enabled, std::string_view language) {
  if (language == "r") return enabled.r;
  if (language == "python") return enabled.python;
  return language == "sql" && enabled.sql;
}

/// Runs a program of the image to its end; `what` names it in the failure
/// when it cannot start or ends other than with status 0, which carries the
/// program's standard error. Its standard output on success.
Result<std::string> run_check(std::string_view what, const std::string& program,
                              const std::vector<std::string>& arguments) {
  auto ran = vorrel::run_program(program, arguments);
  if (!ran) return fail(fmt::format("{} failed: {}", what, ran.error().message()));
  // `WEXITSTATUS` means something only after a normal exit, so `WIFEXITED` is tested first; a
  // program killed by a signal fails here as well.
  if (!WIFEXITED(ran->wait_status) || WEXITSTATUS(ran->wait_status) != 0) {
    std::string error;
    utf8::decode_lossy(ran->standard_error, error);
    return fail(fmt::format("{} failed with {}: {}", what, process::describe_wait_status(ran->wait_status), error));
  }
  std::string output;
  utf8::decode_lossy(ran->standard_output, output);
  return output;
}

/// Fails naming the packages the enabled languages need that the image's R
/// lacks: a worker would start and then fail every cell of that language.
Result<void> check_r_packages(const std::filesystem::path& home) {
  Result<EnabledLanguages> enabled = enabled_languages();
  if (!enabled) return std::unexpected(enabled.error());
  std::vector<std::string> wanted;
  for (const LanguageNeeds& entry : kLanguageNeeds) {
    if (!language_enabled(*enabled, entry.language)) continue;
    for (std::string_view package : entry.worker_r_packages) wanted.emplace_back(package);
  }
  // With no packages to look for, R is not started at all.
  if (wanted.empty()) return {};
  // Rscript hands what follows the `-e` expression to the script as trailing arguments, which is
  // where `kMissingPackages` reads the names from.
  std::vector<std::string> arguments = {"-e", std::string(kMissingPackages)};
  arguments.insert(arguments.end(), wanted.begin(), wanted.end());
  Result<std::string> listed =
      run_check("container R package check", (home / "bin" / "Rscript").string(), arguments);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string_view> absent = lines_of(*listed);
  std::vector<std::string> missing;
  // The table is walked again, rather than the output, to pair a package with its language. Output
  // lines that match no package in the table are ignored, so other text R prints does not end up
  // in the message.
  for (const LanguageNeeds& entry : kLanguageNeeds) {
    for (std::string_view package : entry.worker_r_packages) {
      if (std::find(absent.begin(), absent.end(), package) == absent.end()) continue;
      missing.push_back(fmt::format("{} ({})", package, entry.language));
    }
  }
  if (missing.empty()) return {};
  return fail(fmt::format(
      "container R lacks packages the enabled languages need: {}; install them in the image, or leave those "
      "languages out of TARVICK_LANGUAGES",
      fmt::join(missing, ", ")));
}

}  // namespace

Result<void> probe_image_runtime() {
  auto home = vorrel::command::setup_r_home();
  if (!home) return fail(fmt::format("container R discovery failed: {}", home.error().message()));

  const std::string library = (*home / "lib" / "libR.so").string();
  if (!is_regular_file(library)) {
    return fail("container R requires a shared libR.so; install R with shared-library support in the image");
  }
  // Loading also brings in the libraries that libR.so depends on, so a missing one is found here.
  // The handle serves only as proof and is closed straight away.
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    // `dlerror` can return null, which must not reach the formatter as a C string.
    const char* why = ::dlerror();
    return fail(fmt::format("container R library cannot be loaded: {}", why != nullptr ? why : "unknown error"));
  }
  ::dlclose(handle);

  std::string interpreter = "python3";
  // A variable that is set but empty is refused, since `stat` fails on an empty path; only an
  // unset one falls back to `python3`.
  if (const char* selected = std::getenv("RETICULATE_PYTHON"); selected != nullptr) {
    if (!is_regular_file(selected)) return fail("container RETICULATE_PYTHON must select an existing interpreter");
    interpreter = selected;
  }
  Result<std::string> checked = run_check("container Python probe", interpreter, {"-c", std::string(kPythonCheck)});
  if (!checked) return std::unexpected(checked.error());
  return check_r_packages(*home);
}

}  // namespace tarvick::launcher
