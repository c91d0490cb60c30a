/*
 * Works out which host directories a command may write to and tests paths against them. One of two
 * functions builds a WritablePaths, from the settings or for a run without the sandbox, and the
 * two predicates then compare a path with its roots. Doubt counts against the path: if the current
 * directory or configuration cannot be read, `everything` is set and both predicates answer false.
 */
#include "sandbox/writable_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/json/writer.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/runner/link_free_path.hpp"
#include "sandbox/runner_exec.hpp"
#include "sandbox/settings.hpp"

namespace tarvick::sandbox {
namespace {

/// `path` made lexically normal (no "." parts, repeated or trailing
/// separators; ".." parts stay, so a path that climbs out of a root through
/// one still counts as inside it); none unless absolute.
std::optional<std::string> normal(std::string_view path) {
  // Tested first because absolute_writable_root would otherwise complete a relative path from the
  // current directory.
  if (!path.starts_with('/')) return std::nullopt;
  Result<std::string> absolute = launch::absolute_writable_root(path, "");
  if (!absolute) return std::nullopt;
  std::string text = std::move(*absolute);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// realpath needs the path to exist, so a missing one gives none.
std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// The character after the prefix must be a separator: "/tmp/a" is within "/tmp", but "/tmpfile" is
// not. "/" needs its own case because it already ends in the separator that test looks for.
bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

void add_root(WritablePaths& writable, std::string_view path) {
  if (std::optional<std::string> root = normal(path)) writable.roots.push_back(std::move(*root));
}

}  // namespace

WritablePaths writable_paths(const json::Object& settings) {
  WritablePaths writable;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return WritablePaths{true, {}};
  const char* tmpdir = std::getenv("TMPDIR");
  runner::HostFacts host{cwd, tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt};
  // The settings go through the runner's own configuration text and reader, so defaults and
  // special entries are interpreted there and not a second time here.
  std::string text = json::to_string(json::Value(runner_configuration(settings, std::nullopt)));
  Result<runner::RunnerConfig> config = runner::read_config(text, host);
  if (!config) return WritablePaths{true, {}};
  for (const runner::PathAccess& access : config->paths) {
    if (access.writable) add_root(writable, access.path);
  }
  // The runner makes a run's private temporary directory in its `$TMPDIR`
  // when it can write there, else in /tmp.
  add_root(writable, tmpdir != nullptr && ::access(tmpdir, W_OK) == 0 ? tmpdir : "/tmp");
  return writable;
}

WritablePaths writable_without_sandbox() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return WritablePaths{true, {}};
  WritablePaths writable;
  add_root(writable, cwd);
  add_root(writable, "/tmp");
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr) add_root(writable, tmpdir);
  return writable;
}

bool lies_outside(std::string_view path, const WritablePaths& writable) {
  if (writable.everything) return false;
  std::optional<std::string> written = normal(path);
  if (!written) return false;
  // Where the lookup leads, and each link on the way (each could be
  // re-pointed by what may write where it lies).
  runner::LinkWalk walk = runner::walk_links(*written);
  if (!walk.complete) return false;
  const std::string& real = walk.resolved;
  for (const std::string& root : writable.roots) {
    // A root that does not exist has no resolved form and is compared only as written.
    std::optional<std::string> real_root = resolved(root);
    auto inside = [&](const std::string& place) {
      return within(place, root) || (real_root && within(place, *real_root));
    };
    // Both forms count: a path written inside a root is refused even if it leads out, and one
    // written outside is refused if it leads in.
    if (within(*written, root) || inside(real)) return false;
    for (const std::string& link : walk.links) {
      if (inside(link)) return false;
    }
  }
  return true;
}

// Adds the reverse test to lies_outside: with a root "/data/w", the directory "/data" is outside
// that root yet contains it, so the answer is false.
bool lies_wholly_outside(std::string_view directory, const WritablePaths& writable) {
  if (!lies_outside(directory, writable)) return false;
  std::optional<std::string> written = normal(directory);
  // The directory must exist to be resolved; otherwise the answer is false.
  std::optional<std::string> real = written ? resolved(*written) : std::nullopt;
  if (!written || !real) return false;
  for (const std::string& root : writable.roots) {
    std::optional<std::string> real_root = resolved(root);
    for (const std::string& place : {*written, *real}) {
      // The arguments are swapped compared with lies_outside: here the root is looked for inside
      // the directory.
      if (within(root, place) || (real_root && within(*real_root, place))) return false;
    }
  }
  return true;
}

}  // namespace tarvick::sandbox
