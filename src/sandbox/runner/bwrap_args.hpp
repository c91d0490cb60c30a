#pragma once
/// The bubblewrap command line for a configuration: one pure function, so
/// the whole policy can be read (and tested) as an argument list.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "sandbox/runner/config.hpp"

namespace tarvick::sandbox::runner {

/// `path` with "." parts, repeated separators and ".." parts resolved
/// lexically; only sound for paths known to hold no symbolic link.
std::string normalise(const std::string& path);

/// The arguments after bwrap's own name. Every namespace is new (the
/// network's too unless the policy enables it), all capabilities are
/// dropped, the command gets its own session (so it cannot push input into
/// the launcher's terminal) and dies with bwrap. Paths are mounted outer
/// before inner, so a read-only path inside a writable one stays read-only.
/// `info_fd` receives bwrap's description of the sandbox (its pid-1 process
/// and namespaces).
std::vector<std::string> bwrap_arguments(const RunnerConfig& config, const std::optional<std::string>& private_tmp,
                                         int info_fd, const std::vector<std::string>& command);

/// Refuses a writable path that does not exist or whose final component or
/// any parent is a symbolic link: a link planted by earlier sandboxed code
/// must not redirect a later start's writes.
Result<void> check_writable_path(const std::string& path);

}  // namespace tarvick::sandbox::runner
