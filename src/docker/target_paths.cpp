#include "docker/target_paths.hpp"

#include "common/utf8.hpp"

namespace tarvick::docker {

Result<void> normalize_target_path(const std::string& cwd, std::string& path) {
  if (!utf8::is_valid(path)) return fail("target paths must be UTF-8");
  if (path.empty() || path.find('\0') != std::string::npos) {
    return fail("target paths must be nonempty and contain no NUL bytes");
  }
  if (path[0] != '/') {
    // Joined as a path: a separator only when the base lacks one.
    std::string joined = cwd;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += path;
    path = std::move(joined);
  }
  return {};
}

}  // namespace tarvick::docker
