#pragma once
/// The installation check: every private file beside the executable
/// (`libexec/tarvick-sandbox`, `libexec/bwrap` and the licence texts under
/// `share/licenses/tarvick/`) must hold exactly the bytes the build staged,
/// whose digests are built into this executable.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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
std::span<const files::ManifestRecord> manifest();

/// Checks the installation of the running executable against the manifest.
/// Fails with "failed to verify the private sandbox runner: {}"; a missing
/// file is named by its path, with the way out (the whole staged tree, or a
/// server without the sandbox).
Result<VerifiedRunner> verify_private_runner();

/// The check against a given executable path and manifest (tests use their
/// own trees). The first record is the runner.
Result<VerifiedRunner> verify_installation(const std::string& executable,
                                           std::span<const files::ManifestRecord> records);

/// What a path reaches, without reading it: the file, its type and
/// permissions, owner, size and change times. Writing to a file or replacing
/// it changes one of them.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  friend bool operator==(const FileIdentity& a, const FileIdentity& b);
};

/// The installation check made once for a process and then kept, so that a
/// sandboxed start need not hash the private files again. The first
/// `runner()` verifies like `verify_installation`, noting what each file's
/// path reached; later calls find the prefix again and compare what each
/// path reaches now (one stat each), and verify anew when anything differs.
/// A file whose times are within the settle time of its hashing (or ahead
/// of the clock) could change again without its times showing it, so such
/// an installation is verified anew on every call. The runner stays executable
/// through the kept descriptor, whose bytes are the checked ones.
class KeptInstallationCheck {
 public:
  /// How long after its last change a file's times are trusted to show the
  /// next one: file systems stamp changes from a coarse clock.
  static constexpr std::chrono::seconds kSettleTime{3};

  /// `executable` (the program whose installation it is) against the
  /// built-in manifest.
  explicit KeptInstallationCheck(std::string executable);
  KeptInstallationCheck(std::string executable, std::span<const files::ManifestRecord> records,
                        std::chrono::seconds settle_time = kSettleTime);

  /// The verified runner, or the check's failure (which is not kept: the
  /// next call checks again).
  Result<std::shared_ptr<const VerifiedRunner>> runner();

 private:
  /// Whether every path still reaches what was hashed.
  bool unchanged() const;

  std::string executable_;
  std::span<const files::ManifestRecord> records_;
  std::chrono::seconds settle_time_;
  std::mutex mutex_;
  std::shared_ptr<const VerifiedRunner> runner_;
  std::string prefix_;
  std::vector<FileIdentity> identities_;
};

}  // namespace tarvick::sandbox::installation
