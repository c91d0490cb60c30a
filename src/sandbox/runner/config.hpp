#pragma once
/// The runner's reading of its configuration: the sandbox settings with
/// `version` and `lifecycle`. Every key is either honoured or refused; a
/// policy is never silently weakened.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvick::sandbox::runner {

/// A path made visible inside the sandbox at the same place.
struct PathAccess {
  std::string path;
  bool writable = false;
};

struct RunnerConfig {
  /// The project's directory: the `workspace` key, else the current
  /// directory.
  std::string workspace;
  /// The whole host file system readable (the root entry, or the workspace
  /// preset).
  bool root_readable = false;
  /// Further paths, in the order they were listed.
  std::vector<PathAccess> paths;
  bool network = false;
  bool inherit_environment = true;
  /// Variables set for the command, over the inherited ones if any.
  std::vector<std::pair<std::string, std::string>> environment;
  /// Variables that point at a private temporary directory; none: no
  /// private directory.
  std::optional<std::vector<std::string>> private_tmp;
  std::optional<pid_t> parent_pid;
  bool retire_on_sigterm = false;
  /// The inherited descriptor of the server's repository ledger (see
  /// `ledger.hpp`); none for a start without one.
  std::optional<int> repository_ledger;
  /// Whether a start with a ledger reads and writes the project's record
  /// beside it: not on a target, whose workspace is another machine's view
  /// of the project.
  bool project_record = true;
};

/// What the configuration leaves to the host: where relative project roots
/// are and the launcher's TMPDIR.
struct HostFacts {
  std::string current_directory;
  std::optional<std::string> tmpdir;
};

/// Reads the configuration text. Refusals read "unsupported sandbox
/// configuration: {}" or "invalid sandbox configuration: {}".
Result<RunnerConfig> read_config(std::string_view text, const HostFacts& host);

}  // namespace tarvick::sandbox::runner
