#pragma once
/// Where a command under the native sandbox can write on the host, read as
/// the runner reads its settings, and whether a path lies outside all of
/// it: what the sandboxed code could have put in place is not run outside
/// the sandbox.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace tarvick::sandbox {

struct WritablePaths {
  /// The settings could not be read the runner's way: no path is known to
  /// be out of reach.
  bool everything = false;
  /// Absolute paths, lexically normal, without a trailing separator.
  std::vector<std::string> roots;
};

/// The paths the settings make writable (the workspace under the
/// `:workspace` preset, `/tmp` and `$TMPDIR` when not excluded, and every
/// writable entry), and where a run's private temporary directory is made:
/// `$TMPDIR` when it is writable, else /tmp. The runner started from here
/// has this process's current directory and `$TMPDIR`.
WritablePaths writable_paths(const json::Object& settings);

/// Whether the absolute `path` lies outside every root, both as written and
/// once its symbolic links are resolved (compared with each root as
/// written and resolved). A path that cannot be resolved is not outside.
bool lies_outside(std::string_view path, const WritablePaths& writable);

}  // namespace tarvick::sandbox
