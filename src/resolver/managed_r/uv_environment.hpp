#pragma once
/// Which `uv` a session uses and with which `uv` settings, following
/// reticulate's convention: RETICULATE_UV names a `uv` program or holds
/// "managed" (the `uv` reticulate keeps for itself). The server's own `UV_`
/// variables are taken once as a snapshot and given to every `uv` and
/// reticulate child; UV_OFFLINE never is.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/process/command.hpp"

namespace tarvick::resolver::managed_r {

using VariableMap = std::map<std::string, std::string>;

struct UvEnvironment {
  /// What children get as RETICULATE_UV.
  std::optional<std::string> selection;
  /// The `uv` program to run.
  std::optional<std::string> executable;
  /// The executable came from reticulate's own probe, so it lives in
  /// reticulate's cache and its cache directories can be derived from it.
  bool executable_from_reticulate = false;
  /// The snapshot of the server's `UV_` variables, rewritten.
  std::shared_ptr<const VariableMap> variables = std::make_shared<const VariableMap>();
};

/// A boolean setting of `uv`: "1", "t", "y", "on", "yes", "true" and their
/// false twins, compared whole after ASCII lower-casing; anything else (or an
/// absent or non-UTF-8 value) is no value.
std::optional<bool> env_flag(const VariableMap& variables, std::string_view name);

/// The `UvEnvironment` of the server's current environment.
UvEnvironment reticulate_uv_environment();

/// Stores a `uv` that was found: as executable when there is none, and as
/// selection when there is none.
void adopt_uv(UvEnvironment& environment, const std::string& path, bool from_reticulate);

/// Prepares a child's environment: the server's `UV_` variables removed, the
/// snapshot set, RETICULATE_UV set to `selection`, UV_OFFLINE removed.
void apply_reticulate_uv(const VariableMap& variables, tarvick::process::Command& command, std::string_view selection);

/// The same for a `uv` run of managed Python, with the selection (or the
/// executable) as RETICULATE_UV; for reticulate's own managed `uv` also its
/// cache and interpreter directories.
Result<void> apply_uv_for_python(const UvEnvironment& environment, tarvick::process::Command& command);

/// A program on PATH that can be run safely from the host: only absolute
/// PATH entries are searched (empty and relative ones would name the working
/// directory, which sandboxed code can write), and only an executable
/// regular file is taken.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace tarvick::resolver::managed_r
