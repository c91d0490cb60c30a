#include "sandbox/installation.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/installation_digests.hpp"

namespace tarvick::sandbox::installation {
namespace {

std::unexpected<Error> refuse(std::string_view cause) {
  return fail(fmt::format("failed to verify the private sandbox runner: {}", cause));
}

/// The directory part of `path` ("/" for a file in the root), or nothing
/// when `path` is the root itself.
std::optional<std::string> parent_of(const std::string& path) {
  if (path == "/" || path.empty()) return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

/// Whether `path` under `prefix_fd` (or a directory on the way to it) does
/// not exist.
bool is_missing(int prefix_fd, const std::string& path) {
  struct stat status {};
  return ::fstatat(prefix_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

std::span<const ManifestRecord> manifest() { return generated::kInstallationManifest; }

Result<VerifiedRunner> verify_private_runner() { return verify_installation("/proc/self/exe", manifest()); }

Result<VerifiedRunner> verify_installation(const std::string& executable, std::span<const ManifestRecord> records) {
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(executable.c_str(), nullptr), std::free);
  if (!canonical) return refuse(IoError::last_os_error().message());
  auto bin = parent_of(canonical.get());
  auto prefix = bin ? parent_of(*bin) : std::nullopt;
  if (!prefix) return refuse("executable has no installation prefix");

  UniqueFd prefix_fd(::open(prefix->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!prefix_fd) return refuse(IoError::last_os_error().message());
  VerifiedRunner runner;
  for (const ManifestRecord& record : records) {
    std::string path = record.path;
    std::string full_path = (*prefix == "/" ? std::string() : *prefix) + "/" + path;
    auto fd = open_verified(prefix_fd.get(), path, record.digest, path.starts_with("libexec/"));
    if (!fd && fd.error().problem == PrivateFileError::Problem::System && is_missing(prefix_fd.get(), path)) {
      // An executable copied out of its installation alone: the reader needs
      // to know what is missing where, and how to go on.
      return refuse(fmt::format(
          "{}: `{}` is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) "
          "or run `tarvick serve --no-sandbox`",
          fd.error().text(), full_path));
    }
    if (!fd) return refuse(fd.error().text());
    if (&record == &records.front()) {
      runner.path = std::move(full_path);
      runner.fd = std::move(*fd);
    }
  }
  return runner;
}

}  // namespace tarvick::sandbox::installation
