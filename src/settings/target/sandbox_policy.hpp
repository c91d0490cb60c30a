#pragma once
/// The keys of the project's `sandbox` mapping that the native sandbox takes,
/// checked as the configuration is loaded: the private runner refuses any
/// other, but its refusal comes only from the start-up's preflight (or from
/// inside a target), without the dotted path of the key or what it takes.

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::settings::target {

/// Checks the `sandbox` mapping for the native sandbox (its managed keys,
/// `version`, `lifecycle`, `extends` and `workspace`, are refused before
/// this): every key one of `provider`, `network`, `inherit_environment`,
/// `environment`, `filesystem`, `workspace_options`, `proxy`; `network`
/// `restricted` or `enabled`; `inherit_environment` a boolean; `environment`
/// a map of strings under names without '=' or NUL; `workspace_options` a
/// map of the booleans `exclude_tmpdir_env_var` and `exclude_slash_tmp`;
/// `proxy` null. A refusal reads "sandbox.{key}: {}" in the wording of the
/// settings readers ("unknown field `{}`, expected one of ...", "unknown
/// variant `{}`, expected ...", "invalid type: {}, expected {}"). What
/// `filesystem` holds is left to the runner.
Result<void> check_native_sandbox_policy(const json::Object& sandbox);

}  // namespace tarvick::settings::target
