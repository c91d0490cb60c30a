#pragma once
/// The keys of the project's `sandbox` mapping that the native sandbox takes,
/// and the top-level `extends` it honours, checked as the configuration is
/// loaded: the private runner refuses anything else, but its refusal comes
/// only from the start-up's preflight (or from inside a target), without the
/// dotted path of the key or what it takes.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::settings::target {

/// Checks the project's `extends` and `sandbox` mapping for the native
/// sandbox (the managed keys, `version`, `lifecycle`, `extends` and
/// `workspace`, are refused before this): `extends` none or `:workspace`;
/// every key one of `provider`, `network`, `inherit_environment`,
/// `environment`, `filesystem`, `workspace_options`, `proxy`; `network`
/// `restricted` or `enabled`; `inherit_environment` a boolean; `environment`
/// a map of strings under names without '=' or NUL; `workspace_options` a
/// map of the booleans `exclude_tmpdir_env_var` and `exclude_slash_tmp`, and
/// only under the `:workspace` preset; `proxy` null; `filesystem` a map of
/// `kind` (`restricted`) and `entries`, a sequence of maps of `path` and
/// `access` (`read` or `write`), whose `path` has the `type` `path` (with a
/// `path` string) or `special` (with a `value` of the `kind` `root`, read
/// only, or `project_roots` with a relative `subpath`). A refusal reads
/// "{dotted path}: {}" in the wording of the settings readers ("unknown
/// field `{}`, expected ...", "unknown variant `{}`, expected ...", "invalid
/// type: {}, expected {}", "missing field `{}`"); an element of a sequence
/// is "[{index}]" in the path.
Result<void> check_native_sandbox_policy(const json::Object& sandbox, const std::optional<std::string>& extends);

}  // namespace tarvick::settings::target
