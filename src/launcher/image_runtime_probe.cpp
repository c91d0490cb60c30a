#include "launcher/image_runtime_probe.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/process/wait_status.hpp"
#include "common/utf8.hpp"
#include "vorrel/command.hpp"
#include "vorrel/run_program.hpp"

namespace tarvick::docker {

namespace {

constexpr std::string_view kPythonCheck =
    "import sys\nif sys.version_info < (3, 10):\n    sys.exit(\"Tarvick requires Python 3.10 or later\")\n";

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<void> probe_image_runtime() {
  auto home = vorrel::command::setup_r_home();
  if (!home) return fail(fmt::format("container R discovery failed: {}", home.error().message()));

  const std::string library = (*home / "lib" / "libR.so").string();
  if (!is_regular_file(library)) {
    return fail("container R requires a shared libR.so; install R with shared-library support in the image");
  }
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("container R library cannot be loaded: {}", why != nullptr ? why : "unknown error"));
  }
  ::dlclose(handle);

  std::string interpreter = "python3";
  if (const char* selected = std::getenv("RETICULATE_PYTHON"); selected != nullptr) {
    if (!is_regular_file(selected)) return fail("container RETICULATE_PYTHON must select an existing interpreter");
    interpreter = selected;
  }
  auto ran = vorrel::run_program(interpreter, {"-c", std::string(kPythonCheck)});
  if (!ran) return fail(fmt::format("container Python probe failed: {}", ran.error().message()));
  if (!WIFEXITED(ran->wait_status) || WEXITSTATUS(ran->wait_status) != 0) {
    std::string error;
    utf8::decode_lossy(ran->standard_error, error);
    return fail(fmt::format("container Python probe failed with {}: {}",
                            process::describe_wait_status(ran->wait_status), error));
  }
  return {};
}

}  // namespace tarvick::docker
