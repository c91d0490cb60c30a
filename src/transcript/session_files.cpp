#include "transcript/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace tarvick::transcript {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// A copy between files goes through a buffer of at most this size.
constexpr std::size_t kCopyPiece = 1 << 16;

/// Whether `name` inside `dir` is itself an empty regular file; a link is
/// looked at, not followed.
bool is_empty_regular_file(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

/// Runs `make`, which makes the new name `name` inside `dir` and fails with
/// EEXIST when the name is taken; when an empty regular file took it, that
/// file goes and `make` runs once more. Whatever else took the name stays,
/// and the first failure is the answer. A name taken again in between fails
/// the second attempt the same way.
template <class Make>
auto replacing_empty_file(int dir, const std::string& name, const Make& make) -> decltype(make()) {
  auto made = make();
  if (made || made.error().os_code() != EEXIST || !is_empty_regular_file(dir, name)) return made;
  (void)::unlinkat(dir, name.c_str(), 0);  // a removal that failed leaves the name taken: the retry says so
  return make();
}

}  // namespace

namespace {

class SystemFileSystem final : public FileSystem {
 public:
  IoResult<UniqueFd> open_directory(const std::string& path) override {
    // Only a base for the `*_at` operations, so the directory need not be
    // readable, only searchable.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return UniqueFd(fd);
  }

  IoResult<UniqueFd> open_or_create_directory_at(int dir, const std::string& name) override {
    if (::mkdirat(dir, name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
    int fd = ::openat(dir, name.c_str(), kDirectoryFlags);
    if (fd >= 0) return UniqueFd(fd);
    // An existing directory is what we wanted; anything else in its place,
    // a link included, is reported with the error of the attempt to create
    // it.
    if (errno == ENOTDIR) return std::unexpected(IoError::from_os(EEXIST));
    return std::unexpected(IoError::last_os_error());
  }

  IoResult<void> make_directory_at(int dir, const std::string& name) override {
    if (::mkdirat(dir, name.c_str(), kDirectoryMode) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }

  IoResult<UniqueFd> open_directory_at(int dir, const std::string& name) override {
    int fd = ::openat(dir, name.c_str(), kDirectoryFlags);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return UniqueFd(fd);
  }

  IoResult<UniqueFd> create_file_at(int dir, const std::string& name) override {
    return replacing_empty_file(dir, name, [&]() -> IoResult<UniqueFd> {
      // Readable too: the Quarto document's next version copies from it.
      int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      if (fd < 0) return std::unexpected(IoError::last_os_error());
      return UniqueFd(fd);
    });
  }

  IoResult<void> write_all(int fd, std::string_view bytes) override { return write_fully(fd, bytes); }

  IoResult<void> copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) override {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPiece)));
    while (length != 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::last_os_error());
      if (n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      const auto got = static_cast<std::size_t>(n);
      if (auto written = write_fully(to, std::string_view(buffer.data(), got)); !written) return written;
      offset += got;
      length -= got;
    }
    return {};
  }

  IoResult<std::uint64_t> file_size(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  IoResult<FileIdentity> identity(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  IoResult<FileIdentity> identity_at(int dir, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last_os_error());
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  IoResult<void> truncate(int fd, std::uint64_t size) override {
    const auto length = static_cast<off_t>(size);
    if (::ftruncate(fd, length) != 0 || ::lseek(fd, length, SEEK_SET) != length) {
      return std::unexpected(IoError::last_os_error());
    }
    return {};
  }

  IoResult<void> link_at(int fd, int dir, const std::string& name) override {
    // The descriptor's entry under /proc names the open file itself, so
    // the link cannot be redirected by a name swapped in meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return replacing_empty_file(dir, name, [&]() -> IoResult<void> {
      if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(IoError::last_os_error());
      }
      return {};
    });
  }

  IoResult<void> rename_at(int dir, const std::string& from, const std::string& to) override {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }

  IoResult<void> remove_at(int dir, const std::string& name) override {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> system_file_system() {
  static const std::shared_ptr<FileSystem> kInstance = std::make_shared<SystemFileSystem>();
  return kInstance;
}

std::optional<OutsideChange> changed_outside(FileSystem& files, int fd, std::uint64_t written, int dir,
                                             const std::string& name) {
  IoResult<FileIdentity> held = files.identity(fd);
  if (!held) return std::nullopt;
  IoResult<FileIdentity> named = files.identity_at(dir, name);
  if (!named) {
    if (named.error().os_code() == ENOENT) return OutsideChange::Removed;
    return std::nullopt;
  }
  if (*named != *held) return OutsideChange::Replaced;
  IoResult<std::uint64_t> size = files.file_size(fd);
  if (size && *size < written) return OutsideChange::Shortened;
  return std::nullopt;
}

}  // namespace tarvick::transcript
