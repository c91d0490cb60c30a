/*
 * Finds a shared library below the R home and loads it into the process. A caller passes the path
 * from `find_r_library` to `open_library`; a failure in either ends the process through `fatal`,
 * so a returned path or handle needs no check.
 */
#include "vorrel/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <system_error>

#include "common/io_error.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/log.hpp"

namespace tarvick::vorrel::library {

std::filesystem::path find_r_library(const std::filesystem::path& home, std::string_view name) {
  const std::string file = fmt::format("lib{}.so", name);
  const std::filesystem::path path = home / "lib" / file;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A missing file leaves `ec` clear and is reported below; `ec` is set when the lookup itself
  // failed, for instance on a directory that may not be searched.
  if (ec) fatal(fmt::format("Can't determine if R shared library path exists: {}", os_error_text(ec.value())));
  if (!exists) {
    fatal(fmt::format("Can't find R shared library '{}' at '{}'. If this is a custom build of R, ensure it is "
                      "compiled with `--enable-R-shlib`.",
                      file, path.string()));
  }
  return path;
}

LibraryHandle open_library(const std::filesystem::path& path) {
  ::dlerror();
  // RTLD_GLOBAL lets libraries loaded later, such as R packages, resolve their symbols against
  // this one.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* description = ::dlerror();
    fatal(fmt::format("The R shared library at '{}' could not be opened: dlopen failed: {}", path.string(),
                      description == nullptr ? "unknown error" : description));
  }
  log::write(log::Level::Info, "vorrel::library",
             [&] { return fmt::format("Successfully opened R shared library at '{}'.", path.string()); });
  return LibraryHandle(handle);
}

}  // namespace tarvick::vorrel::library
