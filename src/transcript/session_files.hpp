#pragma once
/// The file operations of the session record, behind one narrow interface so
/// that tests can make any of them fail.
///
/// Everything inside a session directory is created relative to directory
/// descriptors and never follows a symbolic link: worker code may be able to
/// write to the session directory, and a link swapped in for `outputs/` or
/// `artifacts/` must not make the server create files wherever the link
/// points. The same holds for `.agents`, `tarvick` and `sessions` above it,
/// which a sandboxed cell can replace as well: they are walked one at a time
/// from the working directory. Only the working directory itself is reached
/// by path, as the user laid the project out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick::transcript {

/// Which file a name or a descriptor holds: two with the same identity are
/// the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Opens the directory at `path` for the `*_at` operations, following
  /// links on the way.
  virtual IoResult<UniqueFd> open_directory(const std::string& path) = 0;
  /// Opens the directory `name` inside `dir`, creating it first (mode 0700)
  /// when it is missing. A link or anything else that is no directory in
  /// its place fails with the error of the attempt to create it.
  virtual IoResult<UniqueFd> open_or_create_directory_at(int dir, const std::string& name) = 0;
  /// Creates the directory `name` inside `dir` with mode 0700; it must be new.
  virtual IoResult<void> make_directory_at(int dir, const std::string& name) = 0;
  /// Opens the directory `name` inside `dir`; a symbolic link fails.
  virtual IoResult<UniqueFd> open_directory_at(int dir, const std::string& name) = 0;
  /// Creates the file `name` inside `dir`, for reading and writing, with
  /// mode 0600; it must be new, except that an empty regular file found
  /// there is replaced: another program may leave one at a name the
  /// recorder makes (an older sandbox runner did), and nothing is lost
  /// with it. Anything else in its place (a file
  /// with content, a directory, a symbolic link, which is never followed)
  /// stays, and the creation fails.
  virtual IoResult<UniqueFd> create_file_at(int dir, const std::string& name) = 0;
  /// Writes all of `bytes`, retrying interrupted writes.
  virtual IoResult<void> write_all(int fd, std::string_view bytes) = 0;
  /// Writes `length` bytes of the file `from`, read from `offset` on, to
  /// `to` as `write_all` does, a small piece at a time; `from`'s position
  /// stays. A file that ends before them fails.
  virtual IoResult<void> copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) = 0;
  /// The size in bytes of the open file `fd`.
  virtual IoResult<std::uint64_t> file_size(int fd) = 0;
  /// The identity of the open file `fd`.
  virtual IoResult<FileIdentity> identity(int fd) = 0;
  /// The identity of what the name `name` inside `dir` holds, a symbolic
  /// link itself rather than what it points at.
  virtual IoResult<FileIdentity> identity_at(int dir, const std::string& name) = 0;
  /// Cuts the file `fd` to its first `size` bytes and moves the descriptor's
  /// position there, so that the next write continues from it.
  virtual IoResult<void> truncate(int fd, std::uint64_t size) = 0;
  /// Gives the open file `fd` the new name `name` inside `dir` (on the same
  /// file system); the name must be new, except that an empty regular file
  /// found there is replaced, as `create_file_at` does. The file is the one
  /// the descriptor holds, whatever its other names now point at.
  virtual IoResult<void> link_at(int fd, int dir, const std::string& name) = 0;
  /// Renames `from` to `to` inside `dir`, replacing `to`.
  virtual IoResult<void> rename_at(int dir, const std::string& from, const std::string& to) = 0;
  /// Removes the file `name` inside `dir`; failures are the caller's to ignore.
  virtual IoResult<void> remove_at(int dir, const std::string& name) = 0;
};

/// The operating system's files.
std::shared_ptr<FileSystem> system_file_system();

/// What another program did to a file the session writes.
enum class OutsideChange : std::uint8_t {
  /// Cut in place to fewer bytes than were written to it.
  Shortened,
  /// Its name holds another file (an editor's or `sed -i`'s save), a
  /// link, or anything else.
  Replaced,
  /// Its name holds nothing: the file was moved away or deleted.
  Removed,
};

/// What became of the file the session holds open as `fd` and wrote
/// `written` bytes to, under the name `name` inside `dir`: nothing when the
/// name still holds that file, at least as long. A file that cannot be
/// looked at is taken as unchanged; writing to it then says why.
std::optional<OutsideChange> changed_outside(FileSystem& files, int fd, std::uint64_t written, int dir,
                                             const std::string& name);

}  // namespace tarvick::transcript
