/*
 * Opens a file once and makes each check on that descriptor: type and mode first, then the digest.
 * A rename at the path meanwhile therefore cannot swap the file under the checks, and a refused
 * descriptor closes itself on return.
 */
#include "sandbox/files/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sandbox/files/sha256.hpp"

namespace tarvick::sandbox::files {

// Hashes from the current offset and leaves it at the end, so a caller that reads the file
// afterwards must seek back first.
IoResult<Digest> sha256_of(int fd) {
  Sha256 hash;
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.finish();
}

std::string PrivateFileError::text() const {
  switch (problem) {
    case Problem::System: return system;
    case Problem::NotUsable: return "private artifact is not a readable file or executable";
    case Problem::Mismatch: return "private artifact does not match this installation";
  }
  return system;
}

std::expected<UniqueFd, PrivateFileError> open_verified(int directory_fd, const std::string& path,
                                                        const Digest& expected, bool executable) {
  // Reads errno, so it must be called straight after the failed call.
  auto system_failure = [] {
    return std::unexpected(PrivateFileError{PrivateFileError::Problem::System, IoError::last_os_error().message()});
  };
  // Non-blocking, so that a named pipe put in a file's place cannot hold
  // the check up; the type is checked right after.
  UniqueFd fd(::openat(directory_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return system_failure();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return system_failure();
  // One execute bit of the three is enough: mode 0100 passes, 0644 does not. It does not test
  // whether this process may execute the file.
  bool usable = S_ISREG(status.st_mode) && (!executable || (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
  if (!usable) return std::unexpected(PrivateFileError{PrivateFileError::Problem::NotUsable, {}});
  auto digest = sha256_of(fd.get());
  // A failed read is a system problem, kept apart from a digest that was computed and differs.
  if (!digest) return std::unexpected(PrivateFileError{PrivateFileError::Problem::System, digest.error().message()});
  if (*digest != expected) return std::unexpected(PrivateFileError{PrivateFileError::Problem::Mismatch, {}});
  return fd;
}

}  // namespace tarvick::sandbox::files
