/*
 * Prepares the `UV_` variables and the choice of `uv` that child processes get.
 * reticulate_uv_environment takes a cleaned snapshot of the server's variables, adopt_uv fills in
 * a `uv` found later, and the two apply functions write the result onto a command. The snapshot is
 * shared and constant; only the selection and executable fields change afterwards.
 * apply_uv_for_python needs at least one of them set.
 */
#include "resolver/managed_r/uv_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/utf8.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tarvick::resolver::managed_r {

namespace {

bool is_uv_variable(std::string_view name) { return name.size() > 2 && name.starts_with("UV_"); }

/// The names and values of the server's environment whose names begin with "UV_".
VariableMap server_uv_variables() {
  VariableMap variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first "=" ends the name, so a value may contain more of them.
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = text.substr(0, equals);
    if (is_uv_variable(name)) variables.emplace(name, text.substr(equals + 1));
  }
  return variables;
}

}  // namespace

// Has three outcomes: true, false, and nothing for a variable that is absent, not UTF-8 or not a
// known word. Case is ignored for ASCII letters only.
std::optional<bool> env_flag(const VariableMap& variables, std::string_view name) {
  auto it = variables.find(std::string(name));
  if (it == variables.end() || !utf8::is_valid(it->second)) return std::nullopt;
  std::string value = it->second;
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view yes : {"1", "t", "y", "on", "yes", "true"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "n", "no", "off", "false"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

UvEnvironment reticulate_uv_environment() {
  VariableMap variables = server_uv_variables();
  variables.erase("UV_OFFLINE");
  auto managed = env_flag(variables, "UV_MANAGED_PYTHON");
  auto no_managed = env_flag(variables, "UV_NO_MANAGED_PYTHON");
  // Comparing with `false` matches an explicit "no" but not an empty optional, so a flag with an
  // unknown value stays in the map.
  if (managed == false) variables.erase("UV_MANAGED_PYTHON");
  if (no_managed == false) variables.erase("UV_NO_MANAGED_PYTHON");
  // Folds a lone flag into the preference variable. UV_MANAGED_PYTHON=1 with
  // UV_NO_MANAGED_PYTHON=0 first loses the second flag above, then becomes "only-managed". If both
  // are true, each blocks the other's branch and both are passed on; an existing preference is
  // left alone.
  if (!variables.contains("UV_PYTHON_PREFERENCE")) {
    if (managed == true && !variables.contains("UV_NO_MANAGED_PYTHON")) {
      variables.erase("UV_MANAGED_PYTHON");
      variables["UV_PYTHON_PREFERENCE"] = "only-managed";
    } else if (no_managed == true && !variables.contains("UV_MANAGED_PYTHON")) {
      variables.erase("UV_NO_MANAGED_PYTHON");
      variables["UV_PYTHON_PREFERENCE"] = "only-system";
    }
  }
  UvEnvironment environment;
  environment.variables = std::make_shared<const VariableMap>(std::move(variables));
  if (const char* reticulate_uv = std::getenv("RETICULATE_UV")) {
    environment.selection = reticulate_uv;
    // "managed" is a mode, not a program, so the executable stays empty until adopt_uv supplies
    // one.
    if (std::string_view(reticulate_uv) != "managed") environment.executable = reticulate_uv;
  }
  return environment;
}

// The first value wins for both fields, separately. With RETICULATE_UV=managed the selection stays
// "managed" and only the executable is filled. The origin flag is written together with the
// executable, so it describes the stored path.
void adopt_uv(UvEnvironment& environment, const std::string& path, bool from_reticulate) {
  if (!environment.executable) {
    environment.executable = path;
    environment.executable_from_reticulate = from_reticulate;
  }
  if (!environment.selection) environment.selection = path;
}

void apply_reticulate_uv(const VariableMap& variables, tarvick::process::Command& command,
                         std::string_view selection) {
  // Removal has to come first: variables that the snapshot dropped or folded would otherwise still
  // reach the child by inheritance.
  for (const auto& [name, value] : server_uv_variables()) command.env_remove(name);
  for (const auto& [name, value] : variables) command.env(name, value);
  command.env("RETICULATE_UV", std::string(selection));
  command.env_remove("UV_OFFLINE");
}

Result<void> apply_uv_for_python(const UvEnvironment& environment, tarvick::process::Command& command) {
  const std::optional<std::string>& text = environment.selection ? environment.selection : environment.executable;
  if (!text) return fail("managed Python resolver has no reticulate `uv` selection");
  apply_reticulate_uv(*environment.variables, command, *text);
  if (*text != "managed") return {};
  if (!environment.executable) return fail("managed Python resolver has no `uv` executable");
  // Only reticulate's own `uv` sits in its cache tree ({root}/bin/uv); for a
  // `uv` found elsewhere (/usr/bin/uv) two steps up would be an unrelated
  // directory, so `uv` keeps its own defaults.
  if (!environment.executable_from_reticulate) return {};
  // Two steps up from "/c/uv/bin/uv" is "/c/uv", giving "/c/uv/cache" and "/c/uv/python". A bare
  // "uv" yields an empty root and "/bin/uv" yields "/", and both are refused below.
  std::filesystem::path root = std::filesystem::path(*environment.executable).parent_path().parent_path();
  if (root.empty() || !root.has_relative_path()) {
    return fail(fmt::format("reticulate managed `uv` executable has no cache root: `{}`", *environment.executable));
  }
  command.env("UV_CACHE_DIR", (root / "cache").string());
  command.env("UV_PYTHON_INSTALL_DIR", (root / "python").string());
  return {};
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view entry : split(path, ':')) {
    // Empty and relative entries would depend on the working directory, so they are skipped.
    if (entry.empty() || entry[0] != '/') continue;
    std::string candidate = fmt::format("{}/{}", entry, name);
    struct stat info {};
    // A directory can carry the execute bit too, so the file type is tested as well as the access
    // right. The first match in PATH order wins.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace tarvick::resolver::managed_r
