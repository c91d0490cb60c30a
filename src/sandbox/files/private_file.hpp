#pragma once
/// Opening a private file of the installation and proving its contents by
/// SHA-256. The descriptor that was hashed is the one handed back, so a
/// caller that executes or reads through it uses exactly the checked bytes.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::sandbox::files {

using Digest = std::array<unsigned char, 32>;

/// The SHA-256 of everything readable from `fd`, read in 64 KiB pieces.
IoResult<Digest> sha256_of(int fd);

/// Why a private file was refused: a system call failed (`system` holds its
/// text), the file is not a regular file (or lacks every execute bit where
/// one is needed), or its digest differs.
struct PrivateFileError {
  enum class Problem { System, NotUsable, Mismatch } problem;
  std::string system;

  /// The cause as messages print it; never names the file.
  std::string text() const;
};

/// Opens `path` relative to `directory_fd` (AT_FDCWD for the current
/// directory) without blocking on special files, checks its type, its
/// execute bits when `executable`, and its digest.
std::expected<UniqueFd, PrivateFileError> open_verified(int directory_fd, const std::string& path,
                                                        const Digest& expected, bool executable);

}  // namespace tarvick::sandbox::files

namespace tarvick::sandbox::files {

/// One file of the installation: its path under the prefix and the digest of
/// the bytes the build staged there.
struct ManifestRecord {
  const char* path;
  Digest digest;
};

}  // namespace tarvick::sandbox::files
