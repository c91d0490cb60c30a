#pragma once
/// Where a command under the native sandbox can write on the host, read as
/// the runner reads its settings (or, without the sandbox, where a command
/// surely leaves what it writes), and whether a path lies outside all of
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

/// Where a command run without the sandbox surely writes: this process's
/// current directory (the project) and the temporary directories (/tmp and
/// `$TMPDIR`). It can write wherever this process can, so a path outside
/// these is out of reach only as far as the user's own files are: what a
/// command left in the project or a temporary directory stays there, and
/// goes where the project goes.
WritablePaths writable_without_sandbox();

/// Whether the absolute `path` lies outside every root, both as written and
/// once its symbolic links are resolved, and so does every symbolic link
/// met on the way (each compared with each root as written and resolved):
/// a link inside a root can be turned elsewhere. A path that cannot be
/// resolved is not outside.
bool lies_outside(std::string_view path, const WritablePaths& writable);

/// Whether the absolute `directory` lies outside every root as above, and
/// no root lies inside it (each compared as written and resolved): nothing
/// in it can be written, save through links it holds.
bool lies_wholly_outside(std::string_view directory, const WritablePaths& writable);

}  // namespace tarvick::sandbox
