#include "sandbox/runner/private_tmp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// Empties the directory open at `fd` (taking ownership of it); entries are
/// opened relative to their parent and never through a link.
int empty_directory(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int result = 0;
  for (const std::string& name : names) {
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) continue;
    if (errno != EISDIR) {
      result = result ? result : errno;
      continue;
    }
    int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = child < 0 ? errno : empty_directory(child);
    if (error == 0 && ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) error = errno;
    result = result ? result : error;
  }
  ::closedir(dir);
  return result;
}

constexpr std::string_view kPrefix = "tarvick-sandbox-";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// A sweeping run may take a directory in the moment between its creation
/// and its lock; each such loss starts over, a few times at most.
constexpr int kAttempts = 8;

}  // namespace

Result<PrivateTmp> PrivateTmp::create(const std::string& parent) {
  std::string base = parent + (parent.ends_with('/') ? "" : "/") + std::string(kPrefix);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string pattern = base + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(fmt::format("cannot create a private temporary directory under '{}': {}", parent,
                              IoError::last_os_error().message()));
    }
    UniqueFd lock(::open(pattern.c_str(), kDirectoryFlags));
    struct stat status {};
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0 || ::fstat(lock.get(), &status) != 0) {
      int error = errno;
      ::rmdir(pattern.c_str());
      return fail(fmt::format("cannot lock the private temporary directory '{}': {}", pattern, os_error_text(error)));
    }
    // Still linked: a sweep did not take it before the lock was ours.
    if (status.st_nlink > 0) return PrivateTmp(std::move(pattern), std::move(lock));
  }
  return fail(fmt::format("cannot create a private temporary directory under '{}': it was removed each time", parent));
}

void PrivateTmp::sweep(const std::string& parent) {
  UniqueFd parent_fd(::open(parent.c_str(), kDirectoryFlags));
  if (!parent_fd) return;
  DIR* listing = ::fdopendir(::dup(parent_fd.get()));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(kPrefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    UniqueFd dir(::openat(parent_fd.get(), name.c_str(), kDirectoryFlags));
    struct stat status {};
    if (!dir || ::fstat(dir.get(), &status) != 0 || status.st_uid != ::geteuid()) continue;
    // A live run holds its directory; only an abandoned one can be locked.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    int contents = ::dup(dir.get());
    if (contents >= 0 && empty_directory(contents) == 0) ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
  }
}

PrivateTmp::~PrivateTmp() { (void)remove(); }

Result<void> PrivateTmp::remove() {
  if (path_.empty()) return {};
  std::string path = std::exchange(path_, std::string());
  int fd = ::open(path.c_str(), kDirectoryFlags);
  int error = fd < 0 ? errno : empty_directory(fd);
  if (error == 0 && ::rmdir(path.c_str()) != 0) error = errno;
  lock_.reset();
  if (error != 0) {
    return fail(fmt::format("cannot remove the private temporary directory '{}': {}", path, os_error_text(error)));
  }
  return {};
}

}  // namespace tarvick::sandbox::runner
