#include "sandbox/runner/link_free_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox::runner {

std::expected<LinkFreeParent, LinkFreeFailure> open_parent_without_links(const std::string& path) {
  // O_PATH needs only search permission on each directory, as a path
  // lookup does.
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }

  LinkFreeParent parent;
  parent.fd.reset(::open("/", flags));
  if (!parent.fd) return std::unexpected(LinkFreeFailure{{}, errno});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parent.walked += "/" + parts[i];
    if (i + 1 == parts.size()) {
      parent.name = parts[i];
      break;
    }
    UniqueFd next(::openat(parent.fd.get(), parts[i].c_str(), flags));
    if (!next) {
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

Result<void> check_writable_path(const std::string& path) {
  auto through_link = [&](const std::string& link) {
    return fail(fmt::format("writable path '{}' passes through the symbolic link '{}'", path, link));
  };
  auto cannot_use = [&](int error) {
    return fail(fmt::format("cannot use writable path '{}': {}", path, os_error_text(error)));
  };
  auto parent = open_parent_without_links(path);
  if (!parent) return parent.error().link.empty() ? cannot_use(parent.error().error) : through_link(parent.error().link);
  if (parent->name.empty()) return {};
  struct stat status {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return cannot_use(errno);
  if (S_ISLNK(status.st_mode)) return through_link(parent->walked);
  return {};
}

}  // namespace tarvick::sandbox::runner
