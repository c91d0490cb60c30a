#include "sandbox/runner/bwrap_args.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox::runner {

std::string normalise(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::vector<std::string> bwrap_arguments(const RunnerConfig& config, const std::optional<std::string>& private_tmp,
                                         int info_fd, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-all"};
  if (config.network) args.push_back("--share-net");
  args.insert(args.end(), {"--cap-drop", "ALL", "--info-fd", std::to_string(info_fd)});
  if (config.root_readable) args.insert(args.end(), {"--ro-bind", "/", "/"});
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});

  std::vector<PathAccess> paths;
  for (const PathAccess& entry : config.paths) paths.push_back({normalise(entry.path), entry.writable});
  if (private_tmp) paths.push_back({*private_tmp, true});
  auto depth = [](const PathAccess& entry) {
    return entry.path == "/" ? 0 : std::count(entry.path.begin(), entry.path.end(), '/');
  };
  std::stable_sort(paths.begin(), paths.end(), [&](const PathAccess& a, const PathAccess& b) { return depth(a) < depth(b); });
  for (const PathAccess& entry : paths) {
    // A read-only path that does not exist has nothing to show; a missing
    // writable one was refused before.
    args.insert(args.end(), {entry.writable ? "--bind" : "--ro-bind-try", entry.path, entry.path});
  }
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<void> check_writable_path(const std::string& path) {
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    prefix += "/" + part;
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) {
      return fail(fmt::format("cannot use writable path '{}': {}", path, IoError::last_os_error().message()));
    }
    if (S_ISLNK(status.st_mode)) {
      return fail(fmt::format("writable path '{}' passes through the symbolic link '{}'", path, prefix));
    }
  }
  return {};
}

}  // namespace tarvick::sandbox::runner
