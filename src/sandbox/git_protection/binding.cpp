#include "sandbox/git_protection/binding.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/git_protection/lock_wait.hpp"
#include "sandbox/git_protection/notices.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
/// What bubblewrap binds of a path this process cannot read: it needs only
/// to reach it.
constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPlaceholderMode = 0755;
constexpr mode_t kPlaceholderFileMode = 0644;
/// Another run may remove a placeholder between our creating or finding it
/// and our lock; each such loss starts over, a few times at most.
constexpr int kAttempts = 8;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Whether `fd` is the file `seen` was read from.
bool still(int fd, const struct stat& seen) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && same_file(opened, seen);
}

/// Creates the placeholder `name` in `parent`: 0, or why not (an errno).
int create_placeholder(int parent, const std::string& name, Placeholder placeholder) {
  if (placeholder == Placeholder::Directory) return ::mkdirat(parent, name.c_str(), kPlaceholderMode) == 0 ? 0 : errno;
  UniqueFd file(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPlaceholderFileMode));
  return file ? 0 : errno;
}

/// Runs `change` (0, or an errno) in the directory `parent` with write and
/// search permission given to its owner for the moment, its mode put back
/// whatever came of it; none when the directory is not this user's. A cell
/// of the same user could give itself that permission too, so the moment
/// opens nothing to it; the mode is changed through the descriptor, so no
/// rename meanwhile changes another directory's.
template <typename Change>
std::optional<int> with_owner_write(int parent, Change change) {
  struct stat status {};
  if (::fstat(parent, &status) != 0 || status.st_uid != ::geteuid()) return std::nullopt;
  std::string self = fmt::format("/proc/self/fd/{}", parent);
  const mode_t mode = status.st_mode & 07777;
  if (::chmod(self.c_str(), mode | S_IWUSR | S_IXUSR) != 0) return errno;
  int error = change();
  ::chmod(self.c_str(), mode);
  return error;
}

}  // namespace

std::vector<std::string> protected_paths(const runner::RunnerConfig& config) {
  std::vector<std::string> writable;
  for (const runner::PathAccess& entry : config.paths) {
    if (entry.writable) writable.push_back(runner::normalise(entry.path));
  }
  std::string workspace = runner::normalise(config.workspace);
  std::vector<std::string> found;
  for (std::string_view name : kProtectedNames) {
    std::string path = workspace == "/" ? "/" + std::string(name) : workspace + "/" + std::string(name);
    bool exempt = false;
    bool covered = false;
    for (const std::string& root : writable) {
      exempt = exempt || root == path;
      covered = covered || runner::lies_inside(path, root);
    }
    if (covered && !exempt) found.push_back(std::move(path));
  }
  return found;
}

std::optional<std::string> placeholder_changes_git(const std::string& path, Placeholder placeholder) {
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  bool changes = name == "commondir" || name == "objects" || name == "refs" ||
                 (name == ".git" && placeholder == Placeholder::File);
  if (!changes) return std::nullopt;
  return "an empty one there would change what git takes for a repository";
}

Result<ProtectedPaths> ProtectedPaths::prepare(const std::vector<std::string>& paths,
                                               const std::vector<RepositoryPath>& found,
                                               std::chrono::milliseconds lock_wait) {
  ProtectedPaths prepared;
  prepared.lock_wait_ = lock_wait;
  prepared.lock_deadline_ = std::chrono::steady_clock::now() + lock_wait;
  for (const std::string& path : paths) {
    if (auto held = prepared.hold(path, false, Placeholder::Directory); !held) return std::unexpected(held.error());
  }
  for (const RepositoryPath& repository : found) {
    if (std::find(paths.begin(), paths.end(), repository.path) != paths.end()) continue;
    if (auto held = prepared.hold(repository.path, true, repository.placeholder); !held) {
      return std::unexpected(held.error());
    }
  }
  return prepared;
}

Result<void> ProtectedPaths::hold(const std::string& path, bool found, Placeholder placeholder) {
  auto system_failure = [&](int error) -> Result<void> {
    if (found) {
      // Told and left: a git of the same user cannot use it either.
      not_protected_.push_back({path, os_error_text(error)});
      return {};
    }
    return fail(fmt::format("cannot protect '{}': {}", path, os_error_text(error)));
  };
  // Bubblewrap cannot bind what the system cannot name in one go.
  if (path.size() >= PATH_MAX) return system_failure(ENAMETOOLONG);
  auto parent = runner::open_parent_without_links(path);
  if (!parent) {
    // Moved away since the search, or its directory not there to make a
    // placeholder in (the first missing one is a placeholder of its own):
    // the changes since the last start tell of it.
    if (found && (!parent.error().link.empty() || parent.error().error == ENOENT)) return {};
    if (parent.error().link.empty()) return system_failure(parent.error().error);
    return fail(fmt::format("protected path '{}' passes through the symbolic link '{}'", path, parent.error().link));
  }
  std::string name = std::move(parent->name);
  UniqueFd& parent_fd = parent->fd;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat status {};
    Placeholder made = Placeholder::None;
    if (::fstatat(parent_fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return system_failure(errno);
      if (placeholder == Placeholder::None) return {};
      if (auto changes = placeholder_changes_git(path, placeholder)) {
        not_made_.push_back({path, std::move(*changes)});
        return {};
      }
      int error = create_placeholder(parent_fd.get(), name, placeholder);
      if (error == EACCES) {
        auto retried =
            with_owner_write(parent_fd.get(), [&] { return create_placeholder(parent_fd.get(), name, placeholder); });
        // Another user's directory: no cell of this user can create it
        // there either.
        if (!retried) return {};
        error = *retried;
        if (error != 0 && error != EEXIST) {
          not_made_.push_back({path, os_error_text(error)});
          return {};
        }
      }
      if (error == EEXIST) continue;
      // Neither can sandboxed code (the same user, without capabilities) on
      // a read-only file system or in an immutable directory.
      if (error == EPERM || error == EROFS) return {};
      if (error != 0) return system_failure(error);
      made = placeholder;
    } else if (S_ISLNK(status.st_mode)) {
      if (found) return {};
      return fail(fmt::format("protected path '{}' is a symbolic link", path));
    } else if (!S_ISDIR(status.st_mode) && !(placeholder == Placeholder::File && S_ISREG(status.st_mode))) {
      // A file (a worktree's `.git`) cannot be anybody's placeholder: held
      // by path, nothing to lock.
      UniqueFd self(::openat(parent_fd.get(), name.c_str(), kPathFlags));
      if (!self) {
        if (errno == ENOENT || errno == ELOOP) continue;  // replaced meanwhile
        return system_failure(errno);
      }
      if (!still(self.get(), status)) continue;
      keep(path, found, {}, std::move(name), std::move(self), Placeholder::None);
      return {};
    }

    bool directory = made == Placeholder::Directory || (made == Placeholder::None && S_ISDIR(status.st_mode));
    int flags = directory ? kDirectoryFlags : kFileFlags;
    UniqueFd self(::openat(parent_fd.get(), name.c_str(), flags));
    if (!self) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
      // Not ours to read, so nobody's placeholder either (placeholders are
      // readable): held by path without a lock, which bubblewrap binds.
      if ((errno == EACCES || errno == EPERM) && made == Placeholder::None) {
        UniqueFd by_path(::openat(parent_fd.get(), name.c_str(), kPathFlags));
        if (!by_path) {
          if (errno == ENOENT || errno == ELOOP) continue;
          return system_failure(errno);
        }
        if (!still(by_path.get(), status)) continue;
        keep(path, found, {}, std::move(name), std::move(by_path), Placeholder::None);
        return {};
      }
      return system_failure(errno);
    }
    // A lock that cannot be taken at all is as good as one held elsewhere.
    bool unlocked = lock_shared_until(self.get(), lock_deadline_).value_or(LockWait::TimedOut) == LockWait::TimedOut;
    if (unlocked) unlocked_.push_back(path);
    // The lock counts only for the directory still at the path: another run
    // may have removed it, and something else taken its place, before we
    // held it.
    struct stat opened {};
    struct stat now {};
    if (::fstat(self.get(), &opened) != 0) return system_failure(errno);
    if (::fstatat(parent_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, now) ||
        opened.st_nlink == 0) {
      if (unlocked) unlocked_.pop_back();
      continue;
    }
    // Only a placeholder is ever removed, from its directory.
    UniqueFd kept_parent = made == Placeholder::None ? UniqueFd() : std::move(parent_fd);
    keep(path, found, std::move(kept_parent), std::move(name), std::move(self), made);
    return {};
  }
  // A cell of another server may keep swapping it: no start may fail for that.
  if (found) {
    not_protected_.push_back({path, "it kept changing while the sandbox was prepared"});
    return {};
  }
  return fail(fmt::format("cannot protect '{}': it kept changing while the sandbox was prepared", path));
}

void ProtectedPaths::keep(const std::string& path, bool found, UniqueFd parent, std::string name, UniqueFd self,
                          Placeholder made) {
  paths_.push_back(path);
  if (found) found_.push_back(path);
  held_.push_back({path, std::move(parent), std::move(name), std::move(self), made});
}

std::vector<ProtectedPaths::Bind> ProtectedPaths::binds() const {
  std::vector<Bind> binds;
  binds.reserve(held_.size());
  for (const Held& held : held_) binds.push_back({held.path, held.self.get()});
  return binds;
}

std::vector<std::string> ProtectedPaths::notices() const {
  std::vector<std::string> told;
  // The first few named, the rest counted: a cell could make many.
  auto tell = [&](const auto& items, auto each, const char* rest) {
    std::vector<std::string> notices;
    for (const auto& item : items) notices.push_back(each(item));
    tell_few(told, std::move(notices), kNamedFew,
             [rest](std::size_t more) { return fmt::format(fmt::runtime(rest), more); });
  };
  tell(
      not_protected_,
      [](const std::pair<std::string, std::string>& left) {
        return fmt::format("cannot protect git path {}: {}: check its hooks and configuration before running git there",
                           shown_path(left.first), left.second);
      },
      "cannot protect {} more git paths: check their hooks and configuration before running git there");
  tell(
      not_made_,
      [](const std::pair<std::string, std::string>& left) {
        return fmt::format("cannot make protected path {} read-only: {}: a sandboxed cell may create it there",
                           shown_path(left.first), left.second);
      },
      "cannot make {} more protected paths read-only: a sandboxed cell may create them there");
  tell(
      unlocked_,
      [&](const std::string& path) {
        return fmt::format(
            "protected path {} stayed locked by another process for {:g} s: it is bound without "
            "waiting longer",
            shown_path(path), std::chrono::duration<double>(lock_wait_).count());
      },
      "{} more protected paths stayed locked by another process: they are bound without waiting longer");
  return told;
}

void ProtectedPaths::release() {
  for (Held& held : held_) {
    if (held.made == Placeholder::None || !held.self) continue;
    // Not waiting: a run that still binds it holds it shared, and then it
    // stays for that run.
    if (::flock(held.self.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat opened {};
    struct stat now {};
    if (::fstat(held.self.get(), &opened) == 0 &&
        ::fstatat(held.parent.get(), held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, now)) {
      int flags = held.made == Placeholder::Directory ? AT_REMOVEDIR : 0;
      auto remove = [&] { return ::unlinkat(held.parent.get(), held.name.c_str(), flags) == 0 ? 0 : errno; };
      // A directory fails to go, as it should, once something was put
      // inside; a file is left once something was written to it. One
      // made in a directory of ours that we may not write goes the way it
      // came.
      if ((held.made == Placeholder::Directory || opened.st_size == 0) && remove() == EACCES) {
        with_owner_write(held.parent.get(), remove);
      }
    }
  }
  held_.clear();
  paths_.clear();
  found_.clear();
  not_protected_.clear();
  unlocked_.clear();
  not_made_.clear();
}

}  // namespace tarvick::sandbox::git_protection
