#include "worker_client/client/python_interpreter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "common/utf8.hpp"
#include "sandbox/writable_paths.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::client {
namespace {

/// Whether the last part of `path` is a Python interpreter's name:
/// "python", then digits and dots only ("python3", "python3.11").
bool names_an_interpreter(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with("python")) return false;
  name.remove_prefix(std::string_view("python").size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

Result<std::optional<std::string>> known_python_interpreter(ClientRecord& client) {
  if (!client.environment_present) return std::optional<std::string>();
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kEnvironmentLockPoisoned));
  if (!client.environment || client.environment->custom_worker) return std::optional<std::string>();
  return std::visit(
      [](const auto& state) -> std::optional<std::string> {
        using S = std::remove_cvref_t<decltype(state)>;
        if constexpr (std::is_same_v<S, requirements::PythonResolved>) {
          return state.python.python;
        } else if constexpr (std::is_same_v<S, requirements::PythonUserSelected>) {
          return state.selection;
        } else {
          return std::nullopt;
        }
      },
      client.environment->python);
}

std::optional<std::string> vouched_python_interpreter(const ClientRecord& client, std::string_view reported) {
  // A target's files are not this host's to look at.
  if (client.target) return std::nullopt;
  if (!reported.starts_with('/') || reported.find('\0') != std::string_view::npos || !utf8::is_valid(reported)) {
    return std::nullopt;
  }
  const std::string path(reported);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  // The document runs it with reticulate's script as its argument, in the
  // project directory: another program there (make, reading the project's
  // Makefile) would run what a cell left.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr || !names_an_interpreter(path) || !names_an_interpreter(resolved)) {
    return std::nullopt;
  }
  // Without the sandbox a cell had this host's rights anyway.
  if (!client.no_sandbox && !sandbox::lies_outside(path, sandbox::writable_paths(client.sandbox_settings))) {
    return std::nullopt;
  }
  return path;
}

}  // namespace tarvick::worker_client::client
