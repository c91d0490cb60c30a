/*
 * Reads one symlink and turns a failure into error text instead of an exception.
 */
#include "common/process/own_executable.hpp"

#include <system_error>

#include "common/io_error.hpp"

namespace tarvick::process {

Result<std::filesystem::path> own_executable() {
  std::error_code error;
  // If the binary was unlinked after it started, the target ends in " (deleted)".
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error_text(error.value()));
  return path;
}

}  // namespace tarvick::process
