#include "worker_client/client/python_interpreter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>
#include <variant>

#include "common/utf8.hpp"
#include "sandbox/writable_paths.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::client {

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
  // Without the sandbox a cell had this host's rights anyway.
  if (!client.no_sandbox && !sandbox::lies_outside(path, sandbox::writable_paths(client.sandbox_settings))) {
    return std::nullopt;
  }
  return path;
}

}  // namespace tarvick::worker_client::client
