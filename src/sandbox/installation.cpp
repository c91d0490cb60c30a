/*
 * Checks the files of a manifest against their digests, below the installation prefix derived from
 * an executable's path, and returns the path and open descriptor of the first record.
 * `verify_files` does the work for both ways in: the plain functions call it each time, while
 * `KeptInstallationCheck` also has it collect a `FileIdentity` per file and reuses the runner as
 * long as prefix and identities still match. A result is kept only if its files' times are old
 * enough for a later change to show in them.
 */
#include "sandbox/installation.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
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
  // A dangling link at the end of `path` counts as present, since it is not followed; errors other
  // than ENOENT, such as a denied directory, do not count as missing either.
  struct stat status {};
  return ::fstatat(prefix_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

std::span<const files::ManifestRecord> manifest() { return generated::kInstallationManifest; }

namespace {

/// The installation prefix of `executable` (the parent of its `bin/`), or
/// the refusal.
Result<std::string> installation_prefix(const std::string& executable) {
  // Links are resolved before the parents are taken, as `/proc/self/exe` is one itself.
  // `/opt/x/bin/tarvick` gives `/opt/x` and `/bin/tarvick` gives `/`, while an executable directly
  // in the root has no prefix.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(executable.c_str(), nullptr), std::free);
  if (!canonical) return refuse(IoError::last_os_error().message());
  auto bin = parent_of(canonical.get());
  auto prefix = bin ? parent_of(*bin) : std::nullopt;
  if (!prefix) return refuse("executable has no installation prefix");
  return *prefix;
}

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{status.st_dev,  status.st_ino,  status.st_mode, status.st_uid,
                      status.st_size, status.st_mtim, status.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

/// Whether the times of `identity` are at least `settle_time` old against
/// the real-time clock, so that a change from now on moves them.
bool settled(const FileIdentity& identity, std::chrono::seconds settle_time) {
  timespec now{};
  // An unreadable clock counts as not settled, so the result is not kept.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const timespec limit{now.tv_sec - static_cast<time_t>(settle_time.count()), now.tv_nsec};
  // With a settle time of 2 s and the clock at 100.5 s the limit is 98.5 s: a time of 98.5 passes,
  // 98.6 does not. The change time is tested too because a program can set the modification time
  // back, which itself moves the change time.
  for (const timespec& at : {identity.modified, identity.changed}) {
    if (at.tv_sec > limit.tv_sec || (at.tv_sec == limit.tv_sec && at.tv_nsec > limit.tv_nsec)) return false;
  }
  return true;
}

/// The check itself; with `identities`, also what each verified descriptor
/// holds, in manifest order.
Result<VerifiedRunner> verify_files(const std::string& prefix, std::span<const files::ManifestRecord> records,
                                    std::vector<FileIdentity>* identities);

}  // namespace

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.owner == b.owner && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

Result<VerifiedRunner> verify_private_runner() { return verify_installation("/proc/self/exe", manifest()); }

Result<VerifiedRunner> verify_installation(const std::string& executable,
                                           std::span<const files::ManifestRecord> records) {
  Result<std::string> prefix = installation_prefix(executable);
  if (!prefix) return std::unexpected(prefix.error());
  return verify_files(*prefix, records, nullptr);
}

KeptInstallationCheck::KeptInstallationCheck(std::string executable)
    : KeptInstallationCheck(std::move(executable), manifest()) {}

KeptInstallationCheck::KeptInstallationCheck(std::string executable, std::span<const files::ManifestRecord> records,
                                             std::chrono::seconds settle_time)
    : executable_(std::move(executable)), records_(records), settle_time_(settle_time) {}

// Expects `mutex_` held and one identity per record, in the same order, as `runner()` leaves them
// when it keeps a result. It compares metadata without reading contents; a failed call counts as a
// change, so the full check runs and reports the cause.
bool KeptInstallationCheck::unchanged() const {
  Result<std::string> prefix = installation_prefix(executable_);
  if (!prefix || *prefix != prefix_) return false;
  UniqueFd prefix_fd(::open(prefix->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!prefix_fd) return false;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // Followed like the check's own open, which follows links.
    struct stat status {};
    if (::fstatat(prefix_fd.get(), records_[i].path, &status, 0) != 0) return false;
    if (!(identity_of(status) == identities_[i])) return false;
  }
  return true;
}

Result<std::shared_ptr<const VerifiedRunner>> KeptInstallationCheck::runner() {
  std::lock_guard lock(mutex_);
  if (runner_ && unchanged()) return runner_;
  // Dropped before the new check, so that a failure leaves no outdated runner for later calls.
  runner_.reset();
  identities_.clear();
  Result<std::string> prefix = installation_prefix(executable_);
  if (!prefix) return std::unexpected(prefix.error());
  std::vector<FileIdentity> identities;
  Result<VerifiedRunner> verified = verify_files(*prefix, records_, &identities);
  if (!verified) return std::unexpected(verified.error());
  auto runner = std::make_shared<const VerifiedRunner>(std::move(*verified));
  // Files touched within the settle time are still verified and returned, but not kept: another
  // write close to the first could leave the same times. The next call checks in full again.
  bool keep = std::all_of(identities.begin(), identities.end(),
                          [&](const FileIdentity& identity) { return settled(identity, settle_time_); });
  if (keep) {
    runner_ = runner;
    prefix_ = std::move(*prefix);
    identities_ = std::move(identities);
  }
  return runner;
}

namespace {

Result<VerifiedRunner> verify_files(const std::string& prefix, std::span<const files::ManifestRecord> records,
                                    std::vector<FileIdentity>* identities) {
  UniqueFd prefix_fd(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!prefix_fd) return refuse(IoError::last_os_error().message());
  VerifiedRunner runner;
  for (const files::ManifestRecord& record : records) {
    std::string path = record.path;
    // Without the special case a prefix of `/` would put a double slash into the message and
    // `runner.path`.
    std::string full_path = (prefix == "/" ? std::string() : prefix) + "/" + path;
    auto fd = files::open_verified(prefix_fd.get(), path, record.digest, path.starts_with("libexec/"));
    if (!fd && fd.error().problem == files::PrivateFileError::Problem::System && is_missing(prefix_fd.get(), path)) {
      // An executable copied out of its installation alone: the reader needs
      // to know what is missing where, and how to go on.
      return refuse(fmt::format(
          "{}: `{}` is missing; install the whole staged tree (`bin/`, `libexec/` and `share/` under one prefix) "
          "or run `tarvick serve --no-sandbox`",
          fd.error().text(), full_path));
    }
    if (!fd) return refuse(fd.error().text());
    if (identities != nullptr) {
      struct stat status {};
      // Read from the verified descriptor, not the path, so the identity belongs to the file whose
      // digest was checked even if the name leads elsewhere by now.
      if (::fstat(fd->get(), &status) != 0) return refuse(IoError::last_os_error().message());
      identities->push_back(identity_of(status));
    }
    // Compared by address, so just the first record becomes the runner: the manifest has to list
    // it first. The other files are opened for the check alone.
    if (&record == &records.front()) {
      runner.path = std::move(full_path);
      runner.fd = std::move(*fd);
    }
  }
  return runner;
}

}  // namespace

}  // namespace tarvick::sandbox::installation
