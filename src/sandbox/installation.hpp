#pragma once
/// The installation check: every private file beside the executable
/// (`libexec/tarvick-sandbox`, `libexec/bwrap` and the licence texts under
/// `share/licenses/tarvick/`) must hold exactly the bytes the build staged,
/// whose digests are built into this executable.

#include <span>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "sandbox/files/private_file.hpp"

namespace tarvick::sandbox::installation {

/// The verified runner: its path and the descriptor its bytes were checked
/// through, which is what gets executed.
struct VerifiedRunner {
  std::string path;
  UniqueFd fd;
};

/// The built-in manifest, in checking order; the runner comes first.
std::span<const ManifestRecord> manifest();

/// Checks the installation of the running executable against the manifest.
/// Fails with "failed to verify the private sandbox runner: {}"; a missing
/// file is named by its path, with the way out (the whole staged tree, or a
/// server without the sandbox).
Result<VerifiedRunner> verify_private_runner();

/// The check against a given executable path and manifest (tests use their
/// own trees). The first record is the runner.
Result<VerifiedRunner> verify_installation(const std::string& executable, std::span<const ManifestRecord> records);

}  // namespace tarvick::sandbox::installation
