#pragma once
// A fresh directory for one test, removed with everything in it when the test
// is done. The removal goes through directory descriptors and never follows
// a symbolic link: a link the test left inside, even one that points at a
// directory outside, goes as a link and what it points at stays. Directories
// the test made read-only or unreadable are opened up on the way, so they go
// too.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvick::testing_support {

namespace scratch_detail {

int remove_entry(int parent, const char* name);

/// Removes every entry of the directory open as `fd`, which it closes;
/// 0, or the first error met.
inline int empty_directory(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  int first_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && first_error == 0) first_error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    int error = remove_entry(::dirfd(dir), entry->d_name);
    if (error != 0 && first_error == 0) first_error = error;
  }
  ::closedir(dir);
  return first_error;
}

/// Removes `name` inside the directory `parent`: a file or a link by itself,
/// a directory with everything in it; 0, or the first error met.
inline int remove_entry(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  // A directory (a link would have been unlinked above): opened without
  // following a link, and made accessible to its owner so that its entries
  // can be listed and removed.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  ::fchmod(fd, S_IRWXU);
  int error = empty_directory(fd);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace scratch_detail

/// A new directory under the temporary directory (`TMPDIR`, else /tmp) or
/// under `parent`, removed with its contents when the object goes.
class ScratchDirectory {
 public:
  /// Whether the directory is also the current directory while the object
  /// lives (the previous one comes back before the removal).
  enum class Current { No, Yes };

  explicit ScratchDirectory(Current current = Current::No,
                            const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "tarvick-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("cannot create a scratch directory");
      std::abort();
    }
    path_ = std::move(pattern);
    if (current == Current::Yes) {
      char buffer[PATH_MAX];
      previous_ = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
      if (::chdir(path_.c_str()) != 0) std::abort();
    }
  }
  ~ScratchDirectory() {
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) std::abort();
    int error = 0;
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      ::fchmod(fd, S_IRWXU);
      error = scratch_detail::empty_directory(fd);
      if (::rmdir(path_.c_str()) != 0 && error == 0) error = errno;
    }
    if (error != 0) {
      std::fprintf(stderr, "cannot remove scratch directory %s: %s\n", path_.c_str(),
                   std::generic_category().message(error).c_str());
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  /// A path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const {
    return std::filesystem::path(path_) / name;
  }

  /// Writes the project configuration `.agents/tarvick/config.yaml` inside
  /// the directory with these bytes.
  void write_config(std::string_view bytes) const {
    std::filesystem::create_directories(*this / ".agents/tarvick");
    std::ofstream(*this / ".agents/tarvick/config.yaml", std::ios::binary) << bytes;
  }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace tarvick::testing_support
