#include "sandbox/runner/protected_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/git_paths.hpp"
#include "sandbox/runner/link_free_path.hpp"
#include "sandbox/runner/lock_wait.hpp"

namespace tarvick::sandbox::runner {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kPlaceholderMode = 0755;
constexpr mode_t kPlaceholderFileMode = 0644;
/// Another run may remove a placeholder between our creating or finding it
/// and our lock; each such loss starts over, a few times at most.
constexpr int kAttempts = 8;
/// How many paths of each notice are named; the rest are counted.
constexpr std::size_t kNamed = 3;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<std::string> protected_paths(const RunnerConfig& config) {
  std::vector<std::string> writable;
  for (const PathAccess& entry : config.paths) {
    if (entry.writable) writable.push_back(normalise(entry.path));
  }
  std::string workspace = normalise(config.workspace);
  std::vector<std::string> found;
  for (std::string_view name : kProtectedNames) {
    std::string path = workspace == "/" ? "/" + std::string(name) : workspace + "/" + std::string(name);
    bool exempt = false;
    bool covered = false;
    for (const std::string& root : writable) {
      exempt = exempt || root == path;
      covered = covered || lies_inside(path, root);
    }
    if (covered && !exempt) found.push_back(std::move(path));
  }
  return found;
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
  auto parent = open_parent_without_links(path);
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
      int error = 0;
      if (placeholder == Placeholder::Directory) {
        error = ::mkdirat(parent_fd.get(), name.c_str(), kPlaceholderMode) == 0 ? 0 : errno;
      } else {
        UniqueFd file(::openat(parent_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               kPlaceholderFileMode));
        error = file ? 0 : errno;
      }
      if (error == EEXIST) continue;
      // What the launcher cannot create here, sandboxed code (the same
      // user, without capabilities) cannot create either.
      if (error == EACCES || error == EPERM || error == EROFS) return {};
      if (error != 0) return system_failure(error);
      made = placeholder;
    } else if (S_ISLNK(status.st_mode)) {
      if (found) return {};
      return fail(fmt::format("protected path '{}' is a symbolic link", path));
    } else if (!S_ISDIR(status.st_mode) && !(placeholder == Placeholder::File && S_ISREG(status.st_mode))) {
      // A file (a worktree's `.git`) cannot be anybody's placeholder: bound
      // as it is, nothing to lock.
      paths_.push_back(path);
      return {};
    }

    bool directory = made == Placeholder::Directory || (made == Placeholder::None && S_ISDIR(status.st_mode));
    int flags = directory ? kDirectoryFlags : kFileFlags;
    UniqueFd self(::openat(parent_fd.get(), name.c_str(), flags));
    if (!self) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
      // Not ours to read, so nobody's placeholder either (placeholders are
      // readable): bound without a lock, as bubblewrap needs only to reach it.
      if ((errno == EACCES || errno == EPERM) && made == Placeholder::None) {
        keep(path, found);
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
    held_.push_back({std::move(kept_parent), std::move(name), std::move(self), made});
    keep(path, found);
    return {};
  }
  // A cell of another server may keep swapping it: no start may fail for that.
  if (found) {
    not_protected_.push_back({path, "it kept changing while the sandbox was prepared"});
    return {};
  }
  return fail(fmt::format("cannot protect '{}': it kept changing while the sandbox was prepared", path));
}

void ProtectedPaths::keep(const std::string& path, bool found) {
  paths_.push_back(path);
  if (found) found_.push_back(path);
}

std::vector<std::string> ProtectedPaths::notices() const {
  std::vector<std::string> told;
  // The first few named, the rest counted: a cell could make many.
  auto tell = [&](const auto& items, auto each, const char* rest) {
    for (std::size_t i = 0; i < items.size() && i < kNamed; ++i) told.push_back(each(items[i]));
    if (items.size() > kNamed) told.push_back(fmt::format(fmt::runtime(rest), items.size() - kNamed));
  };
  tell(
      not_protected_,
      [](const std::pair<std::string, std::string>& left) {
        return fmt::format("cannot protect git path {}: {}: check its hooks and configuration before running git there",
                           shown_path(left.first), left.second);
      },
      "cannot protect {} more git paths: check their hooks and configuration before running git there");
  tell(
      unlocked_,
      [&](const std::string& path) {
        return fmt::format("protected path {} stayed locked by another process for {:g} s: it is bound without "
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
      // A directory fails to go, as it should, once something was put
      // inside; a file is left once something was written to it.
      if (held.made == Placeholder::Directory) {
        ::unlinkat(held.parent.get(), held.name.c_str(), AT_REMOVEDIR);
      } else if (opened.st_size == 0) {
        ::unlinkat(held.parent.get(), held.name.c_str(), 0);
      }
    }
  }
  held_.clear();
  paths_.clear();
  found_.clear();
  not_protected_.clear();
  unlocked_.clear();
}

}  // namespace tarvick::sandbox::runner
