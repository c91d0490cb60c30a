/*
 * Edits the environment of a command that is yet to be started. For a direct start the workload's
 * variables are applied first, because that step may discard the changes already recorded; the
 * container or the managed setup follows. The launcher then passes the recorded changes to
 * `export_worker_environment`, so removals matter there as much as values.
 */
#include "launcher/launch_environment.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "resolver/managed_python/resolve.hpp"

namespace tarvick::launcher {

namespace {

// A section of another kind, null included, is treated like a missing one. The pointer refers into
// `settings`, which must outlive it.
const json::Object* environment_section(const json::Object& settings) {
  const json::Value* environment = json::find_member(settings, "environment");
  if (environment == nullptr || !environment->is(json::Kind::Object)) return nullptr;
  return &environment->as_object();
}

/// The settings' string value of `name`, else the launcher's own when it is
/// UTF-8.
std::optional<std::string> configured_or_inherited(const json::Object* section, std::string_view name) {
  // A configured string wins even when empty; a value of another kind falls through to the
  // launcher's own variable.
  if (section != nullptr) {
    const json::Value* value = json::find_member(*section, name);
    if (value != nullptr && value->is(json::Kind::String)) return std::string(value->as_string());
  }
  // The name is copied because a `string_view` need not end in the null byte `getenv` relies on.
  const char* own = std::getenv(std::string(name).c_str());
  if (own != nullptr && utf8::is_valid(own)) return std::string(own);
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void apply_workload_environment(launch_protocol::launch::WorkloadEnvironment workload, process::Command& command) {
  if (!workload.inherit_environment) {
    command.clear_environment = true;
    // Changes recorded earlier are dropped along with the inherited variables, so this has to run
    // before the other setters.
    command.env_changes.clear();
  }
  for (auto& [name, value] : workload.environment) command.env(name, std::move(value));
}

void set_container_environment(process::Command& command, const json::Object& settings, std::string_view compute_kind) {
  const json::Object* section = environment_section(settings);
  if (auto r_home = configured_or_inherited(section, "R_HOME")) {
    command.env("R_HOME", std::move(*r_home));
  } else {
    // Removed rather than left alone: a launcher's value that is not UTF-8 yields nothing above,
    // yet the command could still inherit it.
    command.env_remove("R_HOME");
  }
  auto python = configured_or_inherited(section, "RETICULATE_PYTHON");
  // A configured "managed" ends the lookup, so the variable is removed even if the launcher's own
  // environment names an interpreter.
  if (python && !python->empty() && *python != "managed") {
    command.env("RETICULATE_PYTHON", std::move(*python));
  } else {
    command.env_remove("RETICULATE_PYTHON");
  }
  command.env("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0");
  command.env("TARVICK_EXECUTION_COMPUTE", std::string(compute_kind));
  command.env("RETICULATE_USE_MANAGED_VENV", "no");
  command.env_remove("TARVICK_MANAGED_PYTHON");
  command.env_remove("TARVICK_PREINSTALLED");
}

Result<void> set_managed_environment(const launch_protocol::WorkerEnvironment& environment, process::Command& command) {
  const launch_protocol::Selections& selections = environment.discovery.selections;
  // Without a selection `R_HOME` is left as it is, unlike in the container setup, which removes
  // it.
  if (selections.r_home) command.env("R_HOME", *selections.r_home);
  if (environment.r) {
    // The library was resolved earlier and may have been deleted since, so it is checked before
    // `R_LIBS` is set. On failure the command is left partly edited and the caller must not start
    // it.
    if (!is_directory(environment.r->library)) {
      return fail(fmt::format("resolved R library `{}` no longer exists", environment.r->library));
    }
    command.env("R_LIBS", environment.r->r_libs.bytes);
  }
  command.env("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", environment.discovery.managed ? "1" : "0");
  command.env_remove("TARVICK_MANAGED_PYTHON");
  command.env_remove("TARVICK_PREINSTALLED");
  // A prepared interpreter takes precedence and returns early; the selected Python below counts
  // only without one.
  if (environment.python) {
    if (!is_regular_file(environment.python->python)) {
      return fail("resolved remote Python interpreter no longer exists");
    }
    resolver::managed_python::export_managed_python_environment(*environment.python, command);
    command.env_remove("RETICULATE_USE_MANAGED_VENV");
    return {};
  }
  command.env("RETICULATE_USE_MANAGED_VENV", "no");
  if (selections.python && !selections.python->empty() && *selections.python != "managed") {
    command.env("RETICULATE_PYTHON", *selections.python);
  } else {
    command.env_remove("RETICULATE_PYTHON");
  }
  return {};
}

}  // namespace tarvick::launcher
