#include "sandbox/runner/private_tmp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

Result<PrivateTmp> PrivateTmp::create(const std::string& parent) {
  std::string pattern = parent + (parent.ends_with('/') ? "" : "/") + "tarvick-sandbox-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("cannot create a private temporary directory under '{}': {}", parent,
                            IoError::last_os_error().message()));
  }
  return PrivateTmp(std::move(pattern));
}

PrivateTmp::~PrivateTmp() { (void)remove(); }

Result<void> PrivateTmp::remove() {
  if (path_.empty()) return {};
  std::string path = std::exchange(path_, std::string());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = fd < 0 ? errno : empty_directory(fd);
  if (error == 0 && ::rmdir(path.c_str()) != 0) error = errno;
  if (error != 0) {
    return fail(fmt::format("cannot remove the private temporary directory '{}': {}", path, os_error_text(error)));
  }
  return {};
}

}  // namespace tarvick::sandbox::runner
