/*
 * Offers two ways along a host path. walk_links follows links and reports them, working by name
 * and holding nothing open. open_parent_without_links refuses links and goes from one directory
 * descriptor to the next, so a directory already passed cannot be swapped under it;
 * hold_writable_path adds the last component to that walk, and check_writable_path is the same
 * test without keeping the file.
 */
#include "sandbox/runner/link_free_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// How many symbolic links one lookup follows before the system gives up.
constexpr std::size_t kLinkLimit = 40;

}  // namespace

LinkWalk walk_links(const std::string& path) {
  std::deque<std::string> pending;
  auto push_parts = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = std::min(text.find('/', start), text.size());
      if (end > start) parts.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Inserted in front, since a link's target must be walked before the rest of the path:
    // "/a/l/c" with l leading to "../b" goes on with "..", "b", "c".
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push_parts(path);
  LinkWalk walk;
  std::string& current = walk.resolved;
  current = "/";
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `current` holds no link, so its parent is the real one.
      std::size_t slash = current.rfind('/');
      current = slash == 0 || slash == std::string::npos ? "/" : current.substr(0, slash);
      continue;
    }
    std::string next = current == "/" ? "/" + part : current + "/" + part;
    struct stat status {};
    // Once `complete` is false the file system is not asked again; the remaining parts are
    // appended or, for "..", taken off as text.
    if (walk.complete && ::lstat(next.c_str(), &status) != 0) {
      walk.complete = false;
    } else if (walk.complete && S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      // The 41st link is not read: the -1 sends it to the incomplete case below, which also ends a
      // loop of links.
      ssize_t length = walk.links.size() < kLinkLimit ? ::readlink(next.c_str(), target, sizeof target) : -1;
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        std::string_view text(target, static_cast<std::size_t>(length));
        // `next` may be moved here because `text` views `target`, not `next`; push_parts then
        // copies the parts before `target` goes away.
        walk.links.push_back(std::move(next));
        if (text.front() == '/') current = "/";
        push_parts(text);
        continue;
      }
      walk.complete = false;
    }
    current = std::move(next);
  }
  return walk;
}

std::expected<LinkFreeParent, LinkFreeFailure> open_parent_without_links(const std::string& path) {
  // O_PATH needs only search permission on each directory, as a path
  // lookup does.
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    // Dropping "." and empty parts makes the last entry the real final name: "/a/./b/" gives "a",
    // "b". A ".." stays and is opened like a directory, which is exact because no link was passed.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }

  LinkFreeParent parent;
  parent.fd.reset(::open("/", flags));
  if (!parent.fd) return std::unexpected(LinkFreeFailure{{}, errno});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parent.walked += "/" + parts[i];
    // The last component is named but not opened, so the caller decides how to open it. For "/"
    // the loop never runs and `name` stays empty.
    if (i + 1 == parts.size()) {
      parent.name = parts[i];
      break;
    }
    UniqueFd next(::openat(parent.fd.get(), parts[i].c_str(), flags));
    if (!next) {
      // Saved first, because fstatat may overwrite errno. With O_DIRECTORY and O_NOFOLLOW a link
      // fails much like a plain file does, so the second look tells the two apart.
      int error = errno;
      struct stat status {};
      if (::fstatat(parent.fd.get(), parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return std::unexpected(LinkFreeFailure{parent.walked, 0});
      }
      return std::unexpected(LinkFreeFailure{{}, error});
    }
    parent.fd = std::move(next);
  }
  return parent;
}

// The descriptor is dropped on return, so the answer holds for the moment of the check only.
Result<void> check_writable_path(const std::string& path) {
  auto held = hold_writable_path(path);
  if (!held) return std::unexpected(held.error());
  return {};
}

Result<UniqueFd> hold_writable_path(const std::string& path) {
  auto through_link = [&](const std::string& link) {
    return fail(fmt::format("writable path '{}' passes through the symbolic link '{}'", path, link));
  };
  auto cannot_use = [&](int error) {
    return fail(fmt::format("cannot use writable path '{}': {}", path, os_error_text(error)));
  };
  auto parent = open_parent_without_links(path);
  // An empty `link` marks a system error; otherwise it names the link to report.
  if (!parent) return parent.error().link.empty() ? cannot_use(parent.error().error) : through_link(parent.error().link);
  // The root has no last component, and its own descriptor is the one to hold.
  if (parent->name.empty()) return std::move(parent->fd);
  // O_NOFOLLOW with O_PATH opens a link itself rather than failing, so the
  // file opened is asked what it is.
  UniqueFd file(::openat(parent->fd.get(), parent->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return cannot_use(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return cannot_use(errno);
  if (S_ISLNK(status.st_mode)) return through_link(parent->walked);
  return file;
}

Result<std::optional<UniqueFd>> hold_read_only_path(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!file) {
    // A link whose target is missing also gives ENOENT and counts as absent; other errors, such as
    // a denied search, are refused.
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(fmt::format("cannot use read-only path '{}': {}", path, os_error_text(errno)));
  }
  return std::optional<UniqueFd>(std::move(file));
}

}  // namespace tarvick::sandbox::runner
